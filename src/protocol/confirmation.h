#ifndef KORVANE_PROTOCOL_CONFIRMATION_H
#define KORVANE_PROTOCOL_CONFIRMATION_H

#include <cstdint>

#include "wire/telegram_codec.h"

namespace korvane {

// What a request expects of its confirmation.
struct RequestHeader {
  uint16_t command;
  uint16_t id;
  uint32_t device_kind;
};

// The result code of a received confirmation for a request, checked in this order:
// another id or a telegram without the reply bit: not the request's confirmation
// (kNotTheConfirmation); wrong checksum 0xA0000; another command 0xB0000; no payload
// 0xC0000 | kind << 8; status s != 0: kind << 8 | s; otherwise 0.
constexpr int32_t kNotTheConfirmation = -1;
int32_t CheckConfirmation(const RequestHeader& request, const codec::View& reply);

}  // namespace korvane

#endif

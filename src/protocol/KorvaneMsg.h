#ifndef KORVANE_PROTOCOL_KORVANEMSG_H
#define KORVANE_PROTOCOL_KORVANEMSG_H

#include "wire/telegram.h"

namespace korvane {

// A request or confirmation telegram as an object. The request path writes telegrams into
// the client's own buffer and reads confirmations in place; the class stays for the fuzz
// harnesses and tests that build or inspect whole telegrams.
class CKorvaneMsg : public CTelegram {
 public:
  CKorvaneMsg() { checksum = CalcChecksum(); }
  CKorvaneMsg(const uint8_t* bytes, std::size_t size, uint16_t command_code, uint16_t telegram_id)
      : CTelegram(bytes, size, command_code, telegram_id) {}
};

}  // namespace korvane

#endif

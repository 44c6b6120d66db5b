#ifndef KORVANE_TRANSPORT_KORMSG_H
#define KORVANE_TRANSPORT_KORMSG_H

#include "wire/telegram.h"

namespace korvane {

// The transport's own telegrams (connect, disconnect, keep-alive) as objects. The connection
// writes and reads them with the codec in place; the class stays for tools and tests that
// build or inspect whole telegrams.
class CKorMsg : public CTelegram {
 public:
  CKorMsg(uint16_t command_code, const uint8_t* bytes, uint16_t telegram_id, std::size_t size)
      : CTelegram(bytes, size, command_code, telegram_id) {}
  CKorMsg(const uint8_t* bytes, std::size_t count) { Parse(bytes, count); }
};

}  // namespace korvane

#endif

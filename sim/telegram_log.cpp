/*
 * Renders one telegram frame as a single log line. When the frame has at least seven bytes, the
 * line starts with the little-endian id and command fields, the command's name, and whether the
 * command is a confirmation. The frame bytes follow in hex, cut after 48, with the full length
 * added.
 */
#include "telegram_log.h"

#include <cstdio>

#include "gateway.h"
#include "wire/telegram_codec.h"

namespace korvane::sim {
namespace {

const char* Meaning(uint16_t command) {
  const char* name = wire::CommandName(command);
  // A command that the codec has no name for still prints, as "unknown command".
  return name != nullptr ? name : "unknown command";
}

}  // namespace

std::string DescribeTelegram(const uint8_t* frame, std::size_t length) {
  std::string line;
  char part[96];
  if (length >= 7) {
    const uint16_t command = codec::ReadLE16(frame + 2);
    std::snprintf(part, sizeof part, "id %u cmd 0x%04X %s%s:", codec::ReadLE16(frame + 4), command,
                  Meaning(command), (command & cmd::kReplyBit) != 0 ? " confirmation" : "");
    line = part;
  } else {
    line = "short frame:";
  }
  // Long transfers are cut in the log; the count says how long they were.
  constexpr std::size_t kShown = 48;
  for (std::size_t i = 0; i < length && i < kShown; ++i) {
    std::snprintf(part, sizeof part, " %02X", frame[i]);
    line += part;
  }
  // For a 60-byte frame, the first 48 bytes are shown, followed by "... (60 bytes)".
  if (length > kShown) {
    std::snprintf(part, sizeof part, " ... (%zu bytes)", length);
    line += part;
  }
  return line;
}

}  // namespace korvane::sim

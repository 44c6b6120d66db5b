/*
 * Runs each input through three telegram readers (CKorvaneMsg::Parse, the CKorMsg constructor and
 * codec::Decode) and checks that they agree on validity and fields. It then checks what a parsed
 * telegram must satisfy: payload size, reply bit, byte-exact re-serialisation and intactness.
 * Last, it checks that a telegram rebuilt from the parsed fields round-trips.
 */
#include "harness/fuzz_input.h"
#include "harness/harnesses.h"
#include "protocol/KorvaneMsg.h"
#include "wire/telegram_codec.h"
#include "transport/KorMsg.h"

namespace korvane::fuzz {

int FuzzTelegram(const uint8_t* data, std::size_t size) {
  // The input is copied into a block of exactly its size, so the readers get no spare bytes after
  // the telegram.
  ExactBuffer bytes(size);
  if (size != 0) std::memcpy(bytes.data(), data, size);

  CKorvaneMsg msg;
  const bool parsed = msg.Parse(bytes.data(), size);
  const CKorMsg transport(bytes.data(), size);
  codec::View view;
  const bool decoded = codec::Decode(bytes.data(), size, &view);

  // The three readers agree.
  KORVANE_FUZZ_CHECK(parsed == decoded);
  KORVANE_FUZZ_CHECK(transport.CheckLength() == msg.CheckLength());
  KORVANE_FUZZ_CHECK(transport.payload == msg.payload && transport.command == msg.command &&
                     transport.id == msg.id && transport.checksum == msg.checksum);

  if (size < codec::kOverhead) {
    // Too short: an empty telegram.
    KORVANE_FUZZ_CHECK(!parsed);
    KORVANE_FUZZ_CHECK(msg.payload.empty() && msg.command == 0 && msg.id == 0 && msg.length == 5);
    KORVANE_FUZZ_CHECK(msg.checksum == msg.CalcChecksum());
    return 0;
  }
  KORVANE_FUZZ_CHECK(msg.payload.size() == size - codec::kOverhead);
  // A telegram is valid only when its length field counts every byte after itself: a 10-byte input
  // needs a length field of 8. The 65537 limit is a length field of 0xFFFF plus its own 2 bytes.
  KORVANE_FUZZ_CHECK(parsed == (size <= 65537 && msg.length == size - 2));
  KORVANE_FUZZ_CHECK(msg.IsReply() == ((bytes.data()[3] & 0x80) != 0));
  // Serializing writes back exactly the bytes received, whether or not they were valid.
  KORVANE_FUZZ_CHECK(msg.Serialize() == std::vector<uint8_t>(bytes.data(), bytes.data() + size));
  KORVANE_FUZZ_CHECK(msg.IsIntact() == (parsed && msg.checksum == msg.CalcChecksum()));

  // A telegram rebuilt from its fields is intact and parses back to the same fields.
  if (msg.payload.size() <= codec::kMaxSentTelegram - codec::kOverhead) {
    // Only payloads that fit a telegram that can be sent are rebuilt.
    const std::vector<uint8_t> wire = codec::Build(msg.command, msg.id, msg.payload.data(), msg.payload.size());
    CKorvaneMsg again;
    KORVANE_FUZZ_CHECK(again.Parse(wire.data(), wire.size()));
    KORVANE_FUZZ_CHECK(again.IsIntact());
    KORVANE_FUZZ_CHECK(again.payload == msg.payload && again.command == msg.command && again.id == msg.id);
    // Building from fields with the constructor must give the same bytes as codec::Build.
    const CKorvaneMsg built(msg.payload.data(), msg.payload.size(), msg.command, msg.id);
    KORVANE_FUZZ_CHECK(built.Serialize() == wire);
  }
  return 0;
}

}  // namespace korvane::fuzz

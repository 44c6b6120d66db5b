/*
 * Builds the request payload bytes for each I2C and EEPROM command and pulls values out of reply
 * payloads, with no I/O. Encoders clear *out and write fixed little-endian headers through the
 * codec helpers. Commands that carry caller data then append it through AppendData, which checks
 * the whole payload against kMaxPayload. EEPROM commands first turn chip select, offset and mode
 * into an EepromAddress and share its header layout. Decoders skip the leading status byte (for
 * some commands two more bytes as well) and copy at most the low 16 bits of the requested length.
 */
#include "i2c/i2c_payloads.h"

#include <cstring>

#include "wire/telegram_codec.h"

namespace korvane::i2c {

namespace {

// Keeps the low 16 bits as the wire count: -1 becomes 65535 and 70000 becomes 4464.
uint16_t Low16(int32_t value) { return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu); }

bool AppendData(const uint8_t* data, int32_t length, Bytes* out) {
  // The limit counts the header already in *out, so EncodeWrite's two address bytes leave room for
  // at most 65526 data bytes.
  const std::size_t n = Low16(length);
  if (out->size() + n > kMaxPayload) return false;
  if (n != 0 && data != nullptr) out->insert(out->end(), data, data + n);
  // A null source with a nonzero count is refused after the size check; with a zero count, null is
  // accepted and nothing is appended.
  if (n != 0 && data == nullptr) return false;
  return true;
}

std::size_t CopyAfter(const Bytes& reply, std::size_t start, std::size_t available, std::size_t limit,
                      uint8_t* buffer) {
  // Copies the smaller of what the reply holds past start and what the caller asked for; every
  // caller passes a start no larger than the reply size.
  const std::size_t count = available < limit ? available : limit;
  if (count != 0 && buffer != nullptr) std::memcpy(buffer, reply.data() + start, count);
  // A null buffer reports 0 copied even when the reply has data.
  return buffer == nullptr ? 0 : count;
}

// Seven bytes: device address LE16, the address byte count, then the offset field big-endian.
void AppendEepromHeader(const EepromAddress& a, Bytes* out) {
  codec::AppendLE16(*out, a.device_address);
  out->push_back(a.address_bytes);
  codec::AppendBE32(*out, a.offset_field);
}

}  // namespace

void EncodeBusConfig(int32_t bitrate, Bytes* out) {
  // Example: 400 is sent as 400000, while 0 or 1000 go out as given.
  if (bitrate == 100 || bitrate == 400) bitrate *= 1000;
  out->clear();
  codec::AppendLE32(*out, static_cast<uint32_t>(bitrate));
}

void EncodeRead(int32_t slave_address, int32_t length, Bytes* out) {
  const uint16_t address = Low16(slave_address);
  const uint16_t count = Low16(length);
  // Four bytes, each 16-bit value little-endian: address 0x0050 and length 3 give 50 00 03 00.
  out->assign({static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(count),
               static_cast<uint8_t>(count >> 8)});
}

bool EncodeWrite(int32_t slave_address, const uint8_t* data, int32_t length, Bytes* out) {
  out->clear();
  codec::AppendLE16(*out, Low16(slave_address));
  return AppendData(data, length, out);
}

EepromAddress EncodeEepromAddress(uint32_t chip_select, uint32_t offset, int32_t mode) {
  // The low byte of mode gives the offset bits carried in the address bytes, and bits 8-10 place
  // chip-select and extra offset bits in the device address. Mode 0 falls back to 0x000F: with
  // chip select 3 this gives device address 0xA6, two address bytes and offset & 0x7FFF.
  uint32_t m16 = Low16(mode);
  if (m16 == 0) m16 = 0x000F;
  const uint32_t bits = m16 & 0xFFu;        // offset bits carried in the address bytes
  const uint32_t placement = (m16 >> 8) & 7u;
  const uint32_t high_bits = placement & 3u;  // offset bits above them, carried in the device address
  // At most 16 address-byte bits are assumed when locating the extra offset bits above them.
  const uint32_t limited = bits > 16 ? 16 : bits;

  uint32_t base = 0xA0;
  switch (placement) {
    case 0: base |= (chip_select & 7u) << 1; break;
    case 1: base |= (chip_select & 3u) << 2; break;
    case 2: base |= (chip_select & 1u) << 3; break;
    case 5: base |= (chip_select & 3u) << 1; break;
    case 6: base |= (chip_select & 1u) << 1; break;
    default: break;  // 3, 4 and 7 use no chip-select bits
  }
  // Selects offset bits limited to limited+high_bits-1. Example: mode 0x0208, chip select 0 and
  // offset 0x2F5 give limited 8, high_bits 2, mask 0x300, high 0x200, k 1 and moved 0x4. The
  // result is device address 0xA4, one address byte and offset field 0x2F5.
  const uint64_t mask = (uint64_t{1} << (limited + high_bits)) - (uint64_t{1} << limited);
  const uint32_t high = static_cast<uint32_t>(offset & mask);
  // Offset bit `limited` lands on device address bit k.
  const uint32_t k = placement == 5 ? 3u : placement == 6 ? 2u : 1u;
  const uint32_t moved = limited < k ? 0u : high >> (limited - k);

  EepromAddress a{};
  a.device_address = static_cast<uint16_t>(base | moved);
  a.address_bytes = bits > 8 ? 2 : 1;
  const uint32_t field_bits = bits + high_bits;
  // The field keeps the address-byte bits plus the moved bits; at 32 bits or more the shift would
  // not fit, so the offset is kept whole.
  a.offset_field = field_bits >= 32 ? offset : offset & ((uint32_t{1} << field_bits) - 1u);
  return a;
}

void EncodeEepromRead(uint32_t chip_select, uint32_t offset, int32_t length, int32_t mode, Bytes* out) {
  out->clear();
  AppendEepromHeader(EncodeEepromAddress(chip_select, offset, mode), out);
  // Nine bytes: the EEPROM header followed by the read length as LE16.
  codec::AppendLE16(*out, Low16(length));
}

bool EncodeEepromWrite(uint32_t chip_select, uint32_t offset, const uint8_t* data, int32_t length, int32_t mode,
                       Bytes* out) {
  out->clear();
  AppendEepromHeader(EncodeEepromAddress(chip_select, offset, mode), out);
  return AppendData(data, length, out);
}

bool EncodeEepromWritePoll(uint32_t chip_select, uint32_t offset, const uint8_t* data, int32_t length, int32_t mode,
                           int32_t poll_limit, Bytes* out) {
  const EepromAddress a = EncodeEepromAddress(chip_select, offset, mode);
  out->clear();
  codec::AppendLE16(*out, a.device_address);
  // Unlike the other EEPROM commands, the poll limit (LE16) sits between the device address and
  // the address byte count.
  codec::AppendLE16(*out, Low16(poll_limit));
  out->push_back(a.address_bytes);
  codec::AppendBE32(*out, a.offset_field);
  return AppendData(data, length, out);
}

void EncodeWriteDigital(int32_t value, Bytes* out) {
  out->clear();
  codec::AppendLE32(*out, static_cast<uint32_t>(value));
}

bool EncodeSequence(const uint8_t* sequence, int32_t sequence_length, int32_t result_size, Bytes* out) {
  out->clear();
  codec::AppendLE16(*out, Low16(result_size));
  return AppendData(sequence, sequence_length, out);
}

void EncodeRawSend(int32_t first, int32_t second, Bytes* out) {
  // Each value keeps only its low 8 bits.
  out->assign({static_cast<uint8_t>(first), static_cast<uint8_t>(second)});
}

void EncodeRawGet(int32_t value, Bytes* out) { out->assign(1, static_cast<uint8_t>(value)); }

std::size_t DecodeReadData(const Bytes& reply, int32_t length, uint8_t* buffer) {
  if (reply.empty()) return 0;
  return CopyAfter(reply, 1, reply.size() - 1, Low16(length), buffer);
}

std::size_t DecodeEepromReadData(const Bytes& reply, int32_t length, uint8_t* buffer) {
  if (reply.empty()) return 0;
  const std::size_t requested = Low16(length);
  // A reply of the status plus requested+2 bytes carries two extra bytes before the data. For
  // example, requested 4 with a 7-byte reply starts at 3, and any other size starts at 1.
  const std::size_t start = reply.size() - 1 == requested + 2 ? 3 : 1;
  return CopyAfter(reply, start, reply.size() - start, requested, buffer);
}

// Reads the little-endian 16-bit value that follows the status byte.
uint32_t DecodeReplyValue(const Bytes& reply) { return reply.size() >= 3 ? codec::ReadLE16(reply.data() + 1) : 0; }

bool DecodeDigital(const Bytes& reply, int32_t* first, int32_t* second) {
  if (reply.size() < 9) return false;
  if (first != nullptr) *first = static_cast<int32_t>(codec::ReadLE32(reply.data() + 1));
  if (second != nullptr) *second = static_cast<int32_t>(codec::ReadLE32(reply.data() + 5));
  return true;
}

void DecodeDeviceInfo(const Bytes& reply, uint8_t* record) {
  if (reply.empty()) return;
  // With a null record nothing is copied.
  CopyAfter(reply, 1, reply.size() - 1, 20, record);
}

std::size_t DecodeSequenceResult(const Bytes& reply, int32_t result_size, uint8_t* result) {
  if (reply.size() < 3) return 0;
  // Data starts after the status byte and two further bytes.
  return CopyAfter(reply, 3, reply.size() - 3, Low16(result_size), result);
}

uint8_t DecodeRawGet(const Bytes& reply) { return reply.size() >= 2 ? reply[1] : 0; }

}  // namespace korvane::i2c

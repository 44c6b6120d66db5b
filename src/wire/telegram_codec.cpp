/*
 * Implements the telegram byte layout. Checksum folds both bytes of command and id and every
 * payload byte together with XOR, and Decode splits received bytes without checking that sum.
 * Encode appends fields exactly as given. Write and Build compute length and checksum themselves,
 * Write into caller memory and Build into a new vector.
 */
#include "wire/telegram_codec.h"

namespace korvane::codec {

uint8_t Checksum(uint16_t command, uint16_t id, const uint8_t* payload, std::size_t payload_size) {
  // Example: command 0x0110 and id 0x0002 with no payload give 0x10 ^ 0x01 ^ 0x02 ^ 0x00 = 0x13.
  uint8_t sum = static_cast<uint8_t>(command ^ (command >> 8) ^ id ^ (id >> 8));
  for (std::size_t i = 0; i < payload_size; ++i) sum ^= payload[i];
  return sum;
}

bool Decode(const uint8_t* bytes, std::size_t count, View* view) {
  *view = View{};
  if (bytes == nullptr || count < kOverhead) return false;
  view->length = ReadLE16(bytes);
  view->command = ReadLE16(bytes + 2);
  view->id = ReadLE16(bytes + 4);
  view->payload = bytes + 6;
  // The payload is everything between the 6-byte header and the final checksum byte; 9 received
  // bytes give a 2-byte payload.
  view->payload_size = count - kOverhead;
  view->checksum = bytes[count - 1];
  // Compared without 16-bit wrap-around: a frame whose length field cannot describe it
  // (more than 65537 bytes) never passes.
  return static_cast<std::size_t>(view->length) == view->payload_size + 5;
}

void Encode(uint16_t length, uint16_t command, uint16_t id, const uint8_t* payload,
            std::size_t payload_size, uint8_t checksum, std::vector<uint8_t>* out) {
  // Appends after any bytes already in out, reserving exactly one telegram's size.
  out->reserve(out->size() + payload_size + kOverhead);
  AppendLE16(*out, length);
  AppendLE16(*out, command);
  AppendLE16(*out, id);
  if (payload_size != 0) out->insert(out->end(), payload, payload + payload_size);
  out->push_back(checksum);
}

std::size_t Write(uint16_t command, uint16_t id, const uint8_t* payload, std::size_t payload_size, uint8_t* out) {
  const auto put16 = [](uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  };
  // The length field counts the id, command and checksum bytes plus the payload, so a 4-byte
  // payload writes 9.
  put16(out, static_cast<uint32_t>(payload_size + 5));
  put16(out + 2, command);
  put16(out + 4, id);
  // The checksum is summed in the same pass as the copy.
  uint8_t sum = Checksum(command, id, nullptr, 0);
  for (std::size_t i = 0; i < payload_size; ++i) {
    out[6 + i] = payload[i];
    sum ^= payload[i];
  }
  out[6 + payload_size] = sum;
  return payload_size + kOverhead;
}

std::vector<uint8_t> Build(uint16_t command, uint16_t id, const uint8_t* payload, std::size_t payload_size) {
  std::vector<uint8_t> out;
  Encode(static_cast<uint16_t>(payload_size + 5), command, id, payload, payload_size,
         Checksum(command, id, payload, payload_size), &out);
  return out;
}

}  // namespace korvane::codec

/*
 * Turns a received telegram into the result code of the request it may answer, checking id and
 * reply bit first, then checksum, command and the status byte.
 */
#include "protocol/confirmation.h"

#include "KorvaneI2C.h"

namespace korvane {

int32_t CheckConfirmation(const RequestHeader& request, const codec::View& reply) {
  if (reply.id != request.id || (reply.command & codec::kReplyBit) == 0) return kNotTheConfirmation;
  if (reply.checksum != codec::Checksum(reply.command, reply.id, reply.payload, reply.payload_size))
    return KORVANE_BAD_CHECKSUM;
  if (reply.command != static_cast<uint16_t>(request.command | codec::kReplyBit)) return KORVANE_NOT_CONFIRMED;
  // For device kind 0x12, kind is 0x1200, so status 5 gives 0x1205.
  const int32_t kind = static_cast<int32_t>((request.device_kind & 0xFFu) << 8);
  if (reply.payload_size == 0) return KORVANE_BAD_CONFIRMATION | kind;
  const uint8_t status = reply.payload[0];
  return status == 0 ? KORVANE_OK : kind | status;
}

}  // namespace korvane

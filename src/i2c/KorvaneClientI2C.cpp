/*
 * Implements each I2C operation of an open device as one request telegram and its confirmation.
 * Each public method takes the request lock, fills the shared payload_ buffer (through an i2c
 * encoder or by clearing it), and calls Exchange with either a fixed command or one composed from
 * DeviceKind(). It then decodes the reply into the caller's out-values. payload_ and the reply
 * belong to the client, so the lock has to cover encoding, the exchange and decoding. An encoder
 * that refuses its arguments ends the call with invalid parameter before anything is sent.
 */
#include "i2c/KorvaneClientI2C.h"

#include "KorvaneI2C.h"
#include "i2c/i2c_payloads.h"
#include "wire/commands.h"

namespace korvane {

// Transact receives payload_ itself, so each caller must rebuild or clear it under the lock before
// calling here.
int32_t CKorvaneClientI2C::Exchange(uint16_t command, const Bytes** reply) {
  return Transact(command, payload_, reply);
}

int32_t CKorvaneClientI2C::ConfigureBus(int32_t bitrate) {
  CKorLock serial(RequestLock());
  i2c::EncodeBusConfig(bitrate, &payload_);
  const Bytes* reply;
  const int32_t rc = Exchange(wire::cmd::kBusConfig, &reply);
  // The stored bitrate is read back from the first four encoded payload bytes rather than taken
  // from the argument, so BitRate() reports what the encoder put on the wire. A failed request
  // keeps the earlier value, which starts at 100000.
  if (rc == KORVANE_OK) bitrate_ = static_cast<int32_t>(codec::ReadLE32(payload_.data()));
  return rc;
}

int32_t CKorvaneClientI2C::Read(int32_t slave_address, uint8_t* buffer, int32_t length) {
  CKorLock serial(RequestLock());
  i2c::EncodeRead(slave_address, length, &payload_);
  const Bytes* reply;
  const int32_t rc = Exchange(wire::cmd::kRead, &reply);
  // Data is decoded from any reply, even one with an error status. Without a reply the buffer is
  // left untouched.
  if (reply) i2c::DecodeReadData(*reply, length, buffer);
  return rc;
}

int32_t CKorvaneClientI2C::Write(int32_t slave_address, const uint8_t* buffer, int32_t length,
                                 int32_t* reply_value) {
  CKorLock serial(RequestLock());
  // A refused encode returns before any telegram is sent.
  if (!i2c::EncodeWrite(slave_address, buffer, length, &payload_)) return KORVANE_INVALID_PARAMETER;
  const Bytes* reply;
  const int32_t rc = Exchange(wire::cmd::kWrite, &reply);
  // reply_value is written only on success and only when the pointer is not null.
  if (rc == KORVANE_OK && reply_value != nullptr) *reply_value = static_cast<int32_t>(i2c::DecodeReplyValue(*reply));
  return rc;
}

int32_t CKorvaneClientI2C::Reset() {
  CKorLock serial(RequestLock());
  // Clearing the payload keeps bytes from the previous request out of this one.
  payload_.clear();
  const Bytes* reply;
  return Exchange(wire::cmd::kReset, &reply);
}

int32_t CKorvaneClientI2C::ReadEEProm(uint32_t chip_select, uint32_t offset, uint8_t* buffer, int32_t length,
                                      int32_t mode) {
  CKorLock serial(RequestLock());
  i2c::EncodeEepromRead(chip_select, offset, length, mode, &payload_);
  const Bytes* reply;
  const int32_t rc = Exchange(wire::cmd::kEepromRead, &reply);
  if (reply) i2c::DecodeEepromReadData(*reply, length, buffer);
  return rc;
}

int32_t CKorvaneClientI2C::WriteEEProm(uint32_t chip_select, uint32_t offset, const uint8_t* buffer, int32_t length,
                                       int32_t mode) {
  CKorLock serial(RequestLock());
  if (!i2c::EncodeEepromWrite(chip_select, offset, buffer, length, mode, &payload_)) return KORVANE_INVALID_PARAMETER;
  const Bytes* reply;
  return Exchange(wire::cmd::kEepromWrite, &reply);
}

int32_t CKorvaneClientI2C::WriteEEPromPollAck(uint32_t chip_select, uint32_t offset, const uint8_t* buffer,
                                              int32_t length, int32_t mode, int32_t poll_limit) {
  CKorLock serial(RequestLock());
  if (!i2c::EncodeEepromWritePoll(chip_select, offset, buffer, length, mode, poll_limit, &payload_))
    return KORVANE_INVALID_PARAMETER;
  const Bytes* reply;
  return Exchange(wire::cmd::kEepromWritePoll, &reply);
}

int32_t CKorvaneClientI2C::ReadDigital(int32_t* first, int32_t* second) {
  CKorLock serial(RequestLock());
  payload_.clear();
  const Bytes* reply;
  // The command number is composed from the device kind and a low code, unlike the fixed commands
  // used by the bus operations.
  const int32_t rc = Exchange(wire::MakeCommand(DeviceKind(), wire::kLowReadDigital), &reply);
  if (reply) i2c::DecodeDigital(*reply, first, second);
  return rc;
}

int32_t CKorvaneClientI2C::WriteDigital(int32_t value) {
  CKorLock serial(RequestLock());
  i2c::EncodeWriteDigital(value, &payload_);
  const Bytes* reply;
  return Exchange(wire::MakeCommand(DeviceKind(), wire::kLowWriteDigital), &reply);
}

int32_t CKorvaneClientI2C::DeviceInfo(uint8_t* record) {
  // Byte 18 is written before the lock is taken and before the request, so the caller gets the
  // device kind even when the exchange fails.
  record[18] = static_cast<uint8_t>(DeviceKind());
  CKorLock serial(RequestLock());
  payload_.clear();
  const Bytes* reply;
  const int32_t rc = Exchange(wire::MakeCommand(DeviceKind(), wire::kLowDeviceInfo), &reply);
  // The rest of the record is decoded only on success; otherwise it keeps the caller's zeros.
  if (rc == KORVANE_OK) i2c::DecodeDeviceInfo(*reply, record);
  return rc;
}

int32_t CKorvaneClientI2C::DeviceStatus(const char** text, std::size_t* length) {
  CKorLock serial(RequestLock());
  payload_.clear();
  const Bytes* reply;
  const int32_t rc = Exchange(wire::MakeCommand(DeviceKind(), wire::kLowDeviceStatus), &reply);
  *text = "";
  *length = 0;
  // The status byte is skipped: a 6-byte reply yields 5 characters. The pointer points into the
  // reply, so it is valid only until the next request.
  if (rc == KORVANE_OK) {
    *text = reinterpret_cast<const char*>(reply->data()) + 1;
    *length = reply->size() - 1;
  }
  return rc;
}

int32_t CKorvaneClientI2C::Sequence(const uint8_t* sequence, int32_t sequence_length, uint8_t* result,
                                    int32_t result_size, int32_t* result_count, int32_t* reply_value) {
  CKorLock serial(RequestLock());
  if (!i2c::EncodeSequence(sequence, sequence_length, result_size, &payload_)) return KORVANE_INVALID_PARAMETER;
  const Bytes* reply;
  const int32_t rc = Exchange(wire::cmd::kSequence, &reply);
  // With no reply, nothing is decoded and the out-values stay untouched.
  if (!reply) return rc;
  // The result bytes, bounded by result_size, are copied even on a failing status, but
  // result_count and reply_value are set only on success.
  const std::size_t count = i2c::DecodeSequenceResult(*reply, result_size, result);
  if (rc != KORVANE_OK) return rc;
  if (result_count != nullptr) *result_count = static_cast<int32_t>(count);
  if (reply_value != nullptr) *reply_value = static_cast<int32_t>(i2c::DecodeReplyValue(*reply));
  return rc;
}

int32_t CKorvaneClientI2C::RawStart() {
  CKorLock serial(RequestLock());
  payload_.clear();
  const Bytes* reply;
  return Exchange(wire::cmd::kRawStart, &reply);
}

int32_t CKorvaneClientI2C::RawSend(int32_t first, int32_t second) {
  CKorLock serial(RequestLock());
  i2c::EncodeRawSend(first, second, &payload_);
  const Bytes* reply;
  return Exchange(wire::cmd::kRawSend, &reply);
}

int32_t CKorvaneClientI2C::RawGet(int32_t value, char* byte_out) {
  CKorLock serial(RequestLock());
  i2c::EncodeRawGet(value, &payload_);
  const Bytes* reply;
  const int32_t rc = Exchange(wire::cmd::kRawGet, &reply);
  // The byte is stored only on success and only when byte_out is not null; otherwise the result
  // code alone reports the outcome.
  if (rc == KORVANE_OK && byte_out != nullptr) *byte_out = static_cast<char>(i2c::DecodeRawGet(*reply));
  return rc;
}

int32_t CKorvaneClientI2C::RawStop() {
  CKorLock serial(RequestLock());
  payload_.clear();
  const Bytes* reply;
  return Exchange(wire::cmd::kRawStop, &reply);
}

}  // namespace korvane

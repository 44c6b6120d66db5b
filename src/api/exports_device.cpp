// The exported device functions: each looks its handle up and runs one operation of the
// device's I2C client. A call holds its entry for its whole length.
#include <cstring>
#include <utility>

#include "KorvaneI2C.h"
#include "api/DeviceRegistry.h"
#include "api/result_text.h"
#include "api/arguments.h"

using korvane::DeviceEntry;
using korvane::api::BufferUsable;
using korvane::Registry;

namespace {

// Runs op(client) on the handle's client. An unknown handle gets the invalid-handle code,
// then unusable arguments the invalid-parameter code; either way nothing is sent.
template <class Op>
int WithClient(int handle, bool arguments_usable, Op&& op) {
  // Holding this shared_ptr keeps the entry and its client alive for the whole operation, even if
  // I2CCloseDevice removes the handle meanwhile; the last holder destroys the client.
  const std::shared_ptr<DeviceEntry> entry = Registry().Lookup(handle);
  // The handle is checked before the arguments, so an unknown handle that also has unusable
  // arguments reports invalid handle.
  if (!entry || !entry->client) return KORVANE_INVALID_HANDLE;
  if (!arguments_usable) return KORVANE_INVALID_PARAMETER;
  return op(*entry->client);
}

// This overload serves operations that take no caller buffer, so only the handle is checked.
template <class Op>
int WithClient(int handle, Op&& op) {
  return WithClient(handle, true, std::forward<Op>(op));
}

}  // namespace

extern "C" {

KORVANE_API int KORVANE_CALL I2COpenDevice(int* handle, int bitrate, const char* host, int timeout_ms) {
  // Port index 0 makes the registry connect to port 5000, the port of the first gateway instance.
  return Registry().OpenDevice(handle, bitrate, 0, host, timeout_ms);
}

KORVANE_API int KORVANE_CALL I2COpenDeviceEx(int* handle, int bitrate, int port_index, const char* host,
                                             int timeout_ms) {
  return Registry().OpenDevice(handle, bitrate, port_index, host, timeout_ms);
}

KORVANE_API int KORVANE_CALL I2CCloseDevice(int handle) {
  // Disconnect runs while this lookup still holds a reference. Remove then drops the registry's
  // reference and returns invalid handle for a handle that was never opened or is already closed.
  if (const std::shared_ptr<DeviceEntry> entry = Registry().Lookup(handle)) {
    if (entry->client) entry->client->Disconnect();
  }
  return Registry().Remove(handle);
}

KORVANE_API int KORVANE_CALL DeviceInfo(int handle, unsigned char* record) {
  // Unlike WithClient, this export checks the argument before the handle. The record is cleared
  // for every usable call, even one with an unknown handle, because the client's DeviceInfo only
  // fills a record that is already cleared.
  if (!BufferUsable(record, KORVANE_DEVICE_INFO_SIZE)) return KORVANE_INVALID_PARAMETER;
  std::memset(record, 0, KORVANE_DEVICE_INFO_SIZE);
  return WithClient(handle, [&](korvane::CKorvaneClientI2C& c) { return c.DeviceInfo(record); });
}

KORVANE_API int KORVANE_CALL DeviceStatus(int handle, char* buffer, int size) {
  // An unusable text buffer returns 0 without a lookup; every other failure below returns 1.
  if (!korvane::api::TextBufferUsable(buffer, size)) return 0;
  const int rc = WithClient(handle, [&](korvane::CKorvaneClientI2C& c) {
    // The text lives in the client's reply until its next request.
    korvane::CKorLock serial(c.RequestLock());
    const char* text = nullptr;
    std::size_t length = 0;
    if (c.DeviceStatus(&text, &length) != KORVANE_OK) {
      // The whole buffer is zeroed, so the caller reads an empty string.
      std::memset(buffer, 0, static_cast<std::size_t>(size));
      return 1;
    }
    return korvane::CopyTextOut(text, length, buffer, size);
  });
  // An unknown handle is also reported as 1, the same as a failed request.
  return rc == KORVANE_INVALID_HANDLE ? 1 : rc;
}

KORVANE_API int KORVANE_CALL I2CWrite(int handle, int slave_address, const unsigned char* buffer, int length,
                                      int* reply_value) {
  // BufferUsable is evaluated before the lookup, but WithClient acts on it only after the handle
  // is found. A null buffer with a nonzero length is therefore reported as invalid parameter only
  // for a known handle.
  return WithClient(handle, BufferUsable(buffer, length),
                    [&](korvane::CKorvaneClientI2C& c) { return c.Write(slave_address, buffer, length, reply_value); });
}

KORVANE_API int KORVANE_CALL I2CRead(int handle, int slave_address, unsigned char* buffer, int length) {
  // A null buffer passes when the low 16 bits of length are 0, for example with length 0x10000,
  // because nothing is then read into it.
  return WithClient(handle, BufferUsable(buffer, length),
                    [&](korvane::CKorvaneClientI2C& c) { return c.Read(slave_address, buffer, length); });
}

KORVANE_API int KORVANE_CALL I2CReadEEProm(int handle, unsigned int chip_select, unsigned int offset,
                                           unsigned char* buffer, int length, int mode) {
  return WithClient(handle, BufferUsable(buffer, length), [&](korvane::CKorvaneClientI2C& c) {
    return c.ReadEEProm(chip_select, offset, buffer, length, mode);
  });
}

KORVANE_API int KORVANE_CALL I2CWriteEEProm(int handle, unsigned int chip_select, unsigned int offset,
                                            const unsigned char* buffer, int length, int mode) {
  return WithClient(handle, BufferUsable(buffer, length), [&](korvane::CKorvaneClientI2C& c) {
    return c.WriteEEProm(chip_select, offset, buffer, length, mode);
  });
}

KORVANE_API int KORVANE_CALL I2CWriteEEPromPollAck(int handle, unsigned int chip_select, unsigned int offset,
                                                   const unsigned char* buffer, int length, int mode, int poll_limit) {
  return WithClient(handle, BufferUsable(buffer, length), [&](korvane::CKorvaneClientI2C& c) {
    return c.WriteEEPromPollAck(chip_select, offset, buffer, length, mode, poll_limit);
  });
}

KORVANE_API int KORVANE_CALL I2CReset(int handle) {
  return WithClient(handle, [](korvane::CKorvaneClientI2C& c) { return c.Reset(); });
}

KORVANE_API int KORVANE_CALL I2CReadDigital(int handle, int* first_value, int* second_value) {
  return WithClient(handle, [&](korvane::CKorvaneClientI2C& c) { return c.ReadDigital(first_value, second_value); });
}

KORVANE_API int KORVANE_CALL I2CWriteDigital(int handle, int value) {
  return WithClient(handle, [&](korvane::CKorvaneClientI2C& c) { return c.WriteDigital(value); });
}

KORVANE_API int KORVANE_CALL I2CSequence(int handle, const unsigned char* sequence, int sequence_length,
                                         unsigned char* result, int result_size, int* result_count, int* reply_value) {
  // Both buffers must pass the check; if either fails, the call returns invalid parameter once the
  // handle is found.
  const bool usable = BufferUsable(sequence, sequence_length) && BufferUsable(result, result_size);
  return WithClient(handle, usable, [&](korvane::CKorvaneClientI2C& c) {
    return c.Sequence(sequence, sequence_length, result, result_size, result_count, reply_value);
  });
}

KORVANE_API int KORVANE_CALL I2CRAWStart(int handle) {
  return WithClient(handle, [](korvane::CKorvaneClientI2C& c) { return c.RawStart(); });
}

KORVANE_API int KORVANE_CALL I2CRAWSend(int handle, int first_value, int second_value) {
  return WithClient(handle, [&](korvane::CKorvaneClientI2C& c) { return c.RawSend(first_value, second_value); });
}

KORVANE_API int KORVANE_CALL I2CRAWGet(int handle, int value, char* byte_out) {
  // byte_out may be null; the client then sends the request but stores no byte.
  return WithClient(handle, [&](korvane::CKorvaneClientI2C& c) { return c.RawGet(value, byte_out); });
}

KORVANE_API int KORVANE_CALL I2CRAWStop(int handle) {
  return WithClient(handle, [](korvane::CKorvaneClientI2C& c) { return c.RawStop(); });
}

}  // extern "C"

#include "gateway_link.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "KorvaneI2C.h"

namespace korvane::i2cdev {

namespace {

// Operation codes of the gateway's command sequences.
constexpr uint8_t kSeqStart = 0x01;
constexpr uint8_t kSeqWrite = 0x02;
constexpr uint8_t kSeqRead = 0x03;
constexpr uint8_t kSeqStop = 0x04;
constexpr std::size_t kSeqMaxLength = 255;  // one length byte per operation

// The gateway takes addresses in 8-bit form, the read/write bit clear.
int WireAddress(uint16_t address7) { return address7 << 1; }

}  // namespace

int ErrnoOfResult(int code, bool address_only) {
  switch (code) {
    case KORVANE_OK:
      return 0;
    case KORVANE_I2C_NACK:
      return address_only ? ENXIO : EREMOTEIO;
    case KORVANE_I2C_BUS_TIMEOUT:
    case KORVANE_I2C_POLL_TIMEOUT:
    case KORVANE_TIMEOUT:
      return ETIMEDOUT;
    case KORVANE_INVALID_PARAMETER:
      return EINVAL;
    default:
      // A lost or refused connection, a garbled reply, a command the gateway refused.
      return EIO;
  }
}

GatewayLink::GatewayLink(const BusTarget& target, int bitrate, CombinedMode mode, bool verbose)
    : target_(target), bitrate_(bitrate), mode_(mode), verbose_(verbose) {}

GatewayLink::~GatewayLink() { Disconnect(); }

int GatewayLink::Connect(int timeout_ms) {
  Disconnect();
  int handle = -1;
  const int code = I2COpenDeviceEx(&handle, bitrate_, target_.port_index, target_.host.c_str(), timeout_ms);
  if (code != KORVANE_OK) {
    Log("connect", code);
    return -ErrnoOfResult(code, false);
  }
  handle_ = handle;
  return 0;
}

void GatewayLink::Disconnect() {
  if (handle_ >= 0) I2CCloseDevice(handle_);
  handle_ = -1;
}

int GatewayLink::Transfer(const Message* messages, std::size_t count) {
  if (handle_ < 0) return -EIO;
  if (mode_ == CombinedMode::kSequence && count > 1) return TransferSequence(messages, count);
  return TransferSplit(messages, count);
}

// Each message is a transfer of its own, from start to stop, in order and on one
// connection: a repeated start becomes a stop and a start.
int GatewayLink::TransferSplit(const Message* messages, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const Message& m = messages[i];
    const int length = static_cast<int>(m.length);
    const int code = m.read ? I2CRead(handle_, WireAddress(m.address), m.data, length)
                            : I2CWrite(handle_, WireAddress(m.address), m.data, length, nullptr);
    if (code != KORVANE_OK) {
      Log(m.read ? "read" : "write", code);
      if (code == KORVANE_I2C_NACK && !m.read && m.length > 0) return -NackErrno(m.address);
      return -ErrnoOfResult(code, m.read || m.length == 0);
    }
  }
  return 0;
}

// One command sequence: start, address and data of every message, a stop at the end.
int GatewayLink::TransferSequence(const Message* messages, std::size_t count) {
  std::vector<uint8_t> seq;
  std::size_t to_read = 0;
  bool address_only = true;
  bool one_address = true;
  for (std::size_t i = 0; i < count; ++i) {
    const Message& m = messages[i];
    if (m.length > kSeqMaxLength) return -EOPNOTSUPP;
    if (m.address != messages[0].address) one_address = false;
    seq.push_back(kSeqStart);
    seq.push_back(m.read ? kSeqRead : kSeqWrite);
    seq.push_back(static_cast<uint8_t>(WireAddress(m.address)));
    seq.push_back(static_cast<uint8_t>(m.length));
    if (m.read) {
      to_read += m.length;
    } else {
      seq.insert(seq.end(), m.data, m.data + m.length);
      if (m.length > 0) address_only = false;
    }
  }
  seq.push_back(kSeqStop);
  std::vector<uint8_t> result(to_read > 0 ? to_read : 1);
  int result_count = 0;
  const int code = I2CSequence(handle_, seq.data(), static_cast<int>(seq.size()), result.data(),
                               static_cast<int>(to_read), &result_count, nullptr);
  if (code != KORVANE_OK) {
    Log("sequence", code);
    if (code == KORVANE_I2C_NACK && !address_only && one_address) return -NackErrno(messages[0].address);
    return -ErrnoOfResult(code, address_only);
  }
  if (static_cast<std::size_t>(result_count) != to_read) return -EIO;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Message& m = messages[i];
    if (!m.read) continue;
    for (std::size_t k = 0; k < m.length; ++k) m.data[k] = result[at + k];
    at += m.length;
  }
  return 0;
}

// A refused write with data does not say which byte was refused. A write of no bytes to
// the same address tells: refused too, it was the address (ENXIO), else a data byte.
int GatewayLink::NackErrno(uint16_t address) {
  const uint8_t none = 0;
  const int code = I2CWrite(handle_, WireAddress(address), &none, 0, nullptr);
  return code == KORVANE_I2C_NACK ? ENXIO : EREMOTEIO;
}

void GatewayLink::Log(const char* what, int code) const {
  if (!verbose_) return;
  char text[128];
  I2CErrorMessage(code, text, sizeof text);
  std::fprintf(stderr, "korvane-i2cdev: bus %d (%s, port index %d): %s: error 0x%X: %s\n", target_.bus,
               target_.host.c_str(), target_.port_index, what, static_cast<unsigned>(code), text);
}

}  // namespace korvane::i2cdev

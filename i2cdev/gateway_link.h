// One connection to a gateway, and how I2C messages travel over it.
#ifndef KORVANE_I2CDEV_GATEWAY_LINK_H
#define KORVANE_I2CDEV_GATEWAY_LINK_H

#include <cstddef>
#include <cstdint>

#include "bus_config.h"

namespace korvane::i2cdev {

// One message of a transfer: a 7-bit address, a direction and its data.
struct Message {
  uint16_t address = 0;
  bool read = false;
  uint8_t* data = nullptr;
  std::size_t length = 0;
};

// The errno a kernel adapter gives for a library result code. A missing acknowledge is
// ENXIO when only an address byte can have gone unacknowledged (a read, a write of no
// bytes), EREMOTEIO otherwise.
int ErrnoOfResult(int code, bool address_only);

class GatewayLink {
 public:
  GatewayLink(const BusTarget& target, int bitrate, CombinedMode mode, bool verbose);
  ~GatewayLink();
  GatewayLink(const GatewayLink&) = delete;
  GatewayLink& operator=(const GatewayLink&) = delete;

  // Opens the device (a fresh connection); 0 or a negative errno.
  int Connect(int timeout_ms);
  // Closes the device when one is open.
  void Disconnect();
  // Forgets the device without a word to the gateway: its connection belongs to the
  // process that opened it.
  void Abandon() { handle_ = -1; }
  bool connected() const { return handle_ >= 0; }

  // Carries out the messages in order; 0 or a negative errno.
  int Transfer(const Message* messages, std::size_t count);

 private:
  int TransferSplit(const Message* messages, std::size_t count);
  int TransferSequence(const Message* messages, std::size_t count);
  int NackErrno(uint16_t address);
  void Log(const char* what, int code) const;

  BusTarget target_;
  int bitrate_;
  CombinedMode mode_;
  bool verbose_;
  int handle_ = -1;
};

}  // namespace korvane::i2cdev

#endif

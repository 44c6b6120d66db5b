// One open /dev/i2c-N: the state the kernel keeps per open file (slave address, packet
// error checking, time-out, retries) and the i2c-dev requests, carried out on a gateway.
#ifndef KORVANE_I2CDEV_ADAPTER_H
#define KORVANE_I2CDEV_ADAPTER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "bus_config.h"
#include "gateway_link.h"
#include "smbus.h"

namespace korvane::i2cdev {

// What the adapter can do, as I2C_FUNCS reports it: plain I2C messages and the SMBus
// transactions that SmbusTransaction carries out, packet error checking included.
constexpr unsigned long kFunctionality =
    I2C_FUNC_I2C | I2C_FUNC_SMBUS_PEC | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
    I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL | I2C_FUNC_SMBUS_BLOCK_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;

// The largest message of I2C_RDWR, and of read and write on the descriptor.
constexpr std::size_t kMaxMessageLength = 8192;

class BusFile final : private MessageTransfer {
 public:
  BusFile(const BusTarget& target, const Settings& settings, int access_mode);
  ~BusFile();
  BusFile(const BusFile&) = delete;
  BusFile& operator=(const BusFile&) = delete;

  // Connects to the gateway; 0 or a negative errno.
  int Open();

  // The i2c-dev requests; the result of the request or a negative errno, ENOTTY for a
  // request that is not one of them.
  long Ioctl(unsigned long request, void* argument);
  ssize_t Read(void* buffer, std::size_t count);
  ssize_t Write(const void* buffer, std::size_t count);

 private:
  int Transfer(const Message* messages, std::size_t count) override;
  int ReadWrite(uint8_t* buffer, std::size_t count, bool read);
  bool InOtherProcess() const;
  long ReadWriteMessages(void* argument);
  long Smbus(void* argument);

  std::mutex mutex_;  // one request at a time, as on a kernel adapter
  GatewayLink link_;
  const int access_mode_;
  const pid_t owner_;
  uint16_t address_ = 0;
  bool pec_ = false;
  int timeout_ms_;
  bool reconnect_ = false;
  unsigned long retries_ = 0;
};

}  // namespace korvane::i2cdev

#endif

// SMBus transactions carried out as I2C messages, with packet error checking.
#ifndef KORVANE_I2CDEV_SMBUS_H
#define KORVANE_I2CDEV_SMBUS_H

#include <linux/i2c.h>

#include <cstddef>
#include <cstdint>

#include "gateway_link.h"

namespace korvane::i2cdev {

// Whatever carries out a list of messages; 0 or a negative errno.
class MessageTransfer {
 public:
  virtual int Transfer(const Message* messages, std::size_t count) = 0;

 protected:
  ~MessageTransfer() = default;
};

// CRC-8 with polynomial x^8 + x^2 + x + 1, the SMBus packet error code.
uint8_t Crc8(uint8_t crc, const uint8_t* data, std::size_t length);

// One SMBus transaction on address (7-bit), with the argument rules of i2c-dev already
// applied by the caller: size is a known transaction type, read_write 0 or 1, data valid
// where the type needs it. Results go into data. 0 or a negative errno.
int SmbusTransaction(MessageTransfer& bus, uint16_t address, bool pec, uint8_t read_write, uint8_t command,
                     uint32_t size, i2c_smbus_data* data);

}  // namespace korvane::i2cdev

#endif

/*
 * Turns an SMBus request into one or two I2C messages, sends them through a MessageTransfer and
 * unpacks the reply into the caller's i2c_smbus_data. A write goes as one message; a read follows
 * a write of the command byte as a second message. With packet error checking, a CRC-8 over
 * address bytes and data is appended to a lone write or checked against the last byte read. The
 * result is 0 or a negative errno.
 */
#include "smbus.h"

#include <cerrno>
#include <cstring>

namespace korvane::i2cdev {

// Bitwise CRC-8, polynomial 0x07, high bit first; the crc argument lets one sum run across several
// messages. Example: Crc8(0, {0x01}, 1) shifts 0x01 up to 0x80, then gives 0x07.
uint8_t Crc8(uint8_t crc, const uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<uint8_t>(crc ^ data[i]);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

namespace {

// The packet error code covers each message's address byte (with its read/write bit)
// and its data.
uint8_t MessagePec(uint8_t crc, const Message& m, std::size_t length) {
  // Address 0x50 read gives 0xA1, written gives 0xA0.
  const uint8_t address = static_cast<uint8_t>((m.address << 1) | (m.read ? 1 : 0));
  crc = Crc8(crc, &address, 1);
  return Crc8(crc, m.data, length);
}

}  // namespace

int SmbusTransaction(MessageTransfer& bus, uint16_t address, bool pec, uint8_t read_write, uint8_t command,
                     uint32_t size, i2c_smbus_data* data) {
  const bool reading = read_write == I2C_SMBUS_READ;
  // A command byte, a count, 32 data bytes and a packet error code at most.
  uint8_t out[I2C_SMBUS_BLOCK_MAX + 3] = {command};
  uint8_t in[I2C_SMBUS_BLOCK_MAX + 2] = {};
  // Default shape: a write of the command byte, then a read whose length each case sets.
  Message msg[2] = {{address, false, out, 1}, {address, true, in, 0}};
  std::size_t count = 2;

  switch (size) {
    case I2C_SMBUS_QUICK:
      msg[0].read = reading;
      msg[0].length = 0;
      count = 1;
      break;
    case I2C_SMBUS_BYTE:
      if (reading) {
        // A byte read sends no command: the read moves into the only slot.
        msg[0] = msg[1];
        msg[0].length = 1;
      }
      count = 1;
      break;
    case I2C_SMBUS_BYTE_DATA:
      if (reading) {
        msg[1].length = 1;
      } else {
        out[1] = data->byte;
        msg[0].length = 2;
        count = 1;
      }
      break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
      // Words travel low byte first.
      if (!reading || size == I2C_SMBUS_PROC_CALL) {
        out[1] = static_cast<uint8_t>(data->word & 0xFF);
        out[2] = static_cast<uint8_t>(data->word >> 8);
        msg[0].length = 3;
      }
      if (reading || size == I2C_SMBUS_PROC_CALL) {
        msg[1].length = 2;
      } else {
        count = 1;
      }
      break;
    case I2C_SMBUS_BLOCK_DATA:
      if (reading) {
        // The slave sends the count first; the read clocks the longest block it may send.
        msg[1].length = I2C_SMBUS_BLOCK_MAX + 1;
      } else {
        // block[0] is the count; the message carries command, count and data, so a count of 3
        // gives length 5.
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
        msg[0].length = data->block[0] + 2u;
        std::memcpy(out + 1, data->block, data->block[0] + 1u);
        count = 1;
      }
      break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
      if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
      if (reading) {
        msg[1].length = data->block[0];
      } else {
        msg[0].length = data->block[0] + 1u;
        std::memcpy(out + 1, data->block + 1, data->block[0]);
        count = 1;
      }
      break;
    default:
      return -EOPNOTSUPP;
  }

  // Quick commands and I2C block transfers carry no packet error code.
  const bool with_pec = pec && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
  uint8_t partial = 0;
  Message& last = msg[count - 1];
  if (with_pec) {
    if (!msg[0].read) {
      if (count == 1) {
        out[msg[0].length] = MessagePec(0, msg[0], msg[0].length);
        ++msg[0].length;
      } else {
        // Kept so the check on the read message continues the sum begun over the write.
        partial = MessagePec(0, msg[0], msg[0].length);
      }
    }
    // Reads clock one extra byte, the slave's packet error code.
    if (last.read) ++last.length;
  }

  const int rc = bus.Transfer(msg, count);
  if (rc < 0) return rc;

  std::size_t received = last.read ? last.length : 0;
  if (size == I2C_SMBUS_BLOCK_DATA && reading) {
    if (in[0] == 0 || in[0] > I2C_SMBUS_BLOCK_MAX) return -EPROTO;
    // E.g. a count of 4 with checking gives 6 bytes: count, 4 data, code at in[5].
    received = in[0] + 1u + (with_pec ? 1u : 0u);
  }
  if (with_pec && last.read) {
    // The last received byte is the code; the sum covers the bytes before it.
    const std::size_t covered = received - 1;
    if (MessagePec(partial, last, covered) != last.data[covered]) return -EBADMSG;
  }
  // A process call answers even when it was asked as a write.
  if (!reading && size != I2C_SMBUS_PROC_CALL) return 0;

  switch (size) {
    case I2C_SMBUS_BYTE:
      data->byte = in[0];
      break;
    case I2C_SMBUS_BYTE_DATA:
      data->byte = in[0];
      break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
      data->word = static_cast<uint16_t>(in[0] | (in[1] << 8));
      break;
    case I2C_SMBUS_BLOCK_DATA:
      std::memcpy(data->block, in, in[0] + 1u);
      break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
      // block[0] keeps the requested count; data lands after it.
      std::memcpy(data->block + 1, in, data->block[0]);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace korvane::i2cdev

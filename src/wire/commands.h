#ifndef KORVANE_WIRE_COMMANDS_H
#define KORVANE_WIRE_COMMANDS_H

// Command codes, for the library, the gateway simulator and its telegram log. A command's
// high byte is the device kind (1 for I2C); a confirmation carries the command with bit 15
// set. The connection's own commands and the generic ones keep their low byte for every
// device kind.

#include <cstdint>

namespace korvane::wire {

constexpr uint16_t kReplyBit = 0x8000;

// Low bytes shared by every device kind.
enum LowCommand : uint8_t {
  kLowConnect = 0x01,
  kLowDisconnect = 0x02,
  kLowDeviceInfo = 0x09,
  kLowDeviceStatus = 0x0A,
  kLowKeepAlive = 0x0D,
  kLowReadDigital = 0x40,
  kLowWriteDigital = 0x41,
};

// The request command of a low byte for a device kind (its low 7 bits form the high byte).
constexpr uint16_t MakeCommand(uint32_t device_kind, uint8_t low) {
  return static_cast<uint16_t>(((device_kind & 0x7Fu) << 8) | low);
}

constexpr uint32_t kI2CDeviceKind = 1;

// The commands of the I2C device kind.
namespace cmd {
constexpr uint16_t kConnect = MakeCommand(kI2CDeviceKind, kLowConnect);
constexpr uint16_t kDisconnect = MakeCommand(kI2CDeviceKind, kLowDisconnect);
constexpr uint16_t kReset = 0x0104;
constexpr uint16_t kBusConfig = 0x0107;
constexpr uint16_t kDeviceInfo = MakeCommand(kI2CDeviceKind, kLowDeviceInfo);
constexpr uint16_t kDeviceStatus = MakeCommand(kI2CDeviceKind, kLowDeviceStatus);
constexpr uint16_t kKeepAlive = MakeCommand(kI2CDeviceKind, kLowKeepAlive);
constexpr uint16_t kRead = 0x0110;
constexpr uint16_t kWrite = 0x0111;
constexpr uint16_t kEepromRead = 0x0112;
constexpr uint16_t kEepromWrite = 0x0113;
constexpr uint16_t kSequence = 0x0114;
constexpr uint16_t kRawStart = 0x0115;
constexpr uint16_t kRawSend = 0x0116;
constexpr uint16_t kRawGet = 0x0117;
constexpr uint16_t kRawStop = 0x0118;
constexpr uint16_t kEepromWritePoll = 0x0119;
constexpr uint16_t kReadDigital = MakeCommand(kI2CDeviceKind, kLowReadDigital);
constexpr uint16_t kWriteDigital = MakeCommand(kI2CDeviceKind, kLowWriteDigital);
}  // namespace cmd

// What each I2C command does, in words; null for a code that is none of them. The reply bit
// is ignored.
constexpr const char* CommandName(uint16_t command) {
  switch (static_cast<uint16_t>(command & ~kReplyBit)) {
    case cmd::kConnect: return "connect";
    case cmd::kDisconnect: return "disconnect";
    case cmd::kReset: return "bus reset";
    case cmd::kBusConfig: return "bus configuration";
    case cmd::kDeviceInfo: return "device information";
    case cmd::kDeviceStatus: return "device status";
    case cmd::kKeepAlive: return "keep-alive";
    case cmd::kRead: return "I2C read";
    case cmd::kWrite: return "I2C write";
    case cmd::kEepromRead: return "EEPROM read";
    case cmd::kEepromWrite: return "EEPROM write";
    case cmd::kSequence: return "command sequence";
    case cmd::kRawStart: return "raw start";
    case cmd::kRawSend: return "raw send";
    case cmd::kRawGet: return "raw get";
    case cmd::kRawStop: return "raw stop";
    case cmd::kEepromWritePoll: return "EEPROM write with acknowledge polling";
    case cmd::kReadDigital: return "read digital lines";
    case cmd::kWriteDigital: return "write digital lines";
    default: return nullptr;
  }
}

}  // namespace korvane::wire

#endif

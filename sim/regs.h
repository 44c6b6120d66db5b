#ifndef KORVANE_SIM_REGS_H
#define KORVANE_SIM_REGS_H

#include <array>
#include <bitset>
#include <cstdint>
#include <istream>
#include <string>

#include "device.h"

namespace korvane::sim {

// The contents of 256 8-bit registers as a byte-mode register dump prints them:
//        0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef
//   00: 60 00 ff XX ...                                   `.X...
// Each row starts with its first register in two hex digits and a colon, followed by 16
// cells of three characters; a cell is two hex digits, "XX" for a register the device did
// not acknowledge, or blank for one the dump left out. The ASCII column and every line that
// is not a row (the header, warnings) are ignored. Registers no row names read 0x00.
struct RegisterDump {
  std::array<uint8_t, 256> values{};
  std::bitset<256> unreadable;
};

// Fails with a message naming the line for a malformed row, a row given twice, or no rows.
bool ParseRegisterDump(std::istream& in, RegisterDump* dump, std::string* error);

// A device with 256 8-bit registers behind one address: the first byte of a write transfer
// sets the register pointer, further bytes are stored at the pointer, and reads deliver the
// register at the pointer; the pointer increments after every byte and wraps from 0xFF to 0.
// A register marked unreadable keeps the device from acknowledging a write that points at it
// or stores into it, so a dump of the replayed device shows it unreadable again; a read that
// runs across it delivers 0xFF.
class RegisterFile final : public Device {
 public:
  RegisterFile(uint8_t address7, const RegisterDump& seed, std::string source);

  bool Answers(uint8_t address7) const override { return address7 == address7_; }
  bool Select(uint8_t address7, bool read, Millis now) override;
  bool Receive(uint8_t byte) override;
  uint8_t Transmit() override;
  void Stop(Millis) override {}
  void Restart() override {}
  std::string Describe() const override;

  uint8_t Register(uint8_t index) const { return registers_.values[index]; }
  uint8_t Pointer() const { return pointer_; }

 private:
  uint8_t address7_;
  RegisterDump registers_;
  std::string source_;
  uint8_t pointer_ = 0;
  bool reading_ = false;
  bool pointer_set_ = false;
};

}  // namespace korvane::sim

#endif

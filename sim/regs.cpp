/*
 * Parses a text register dump into register values and a set of unreadable registers, and replays
 * that dump as a simulated device behind one 7-bit address. ParseRegisterDump keeps only lines
 * that start with two hex digits and a colon, and reads sixteen fixed-width cells from each of
 * them. RegisterFile takes the parsed dump as its seed. Select marks the pointer as unset at the
 * start of each transfer, so the first byte written sets the pointer and later bytes are stored.
 * Reads and writes share one pointer, so a read continues wherever earlier transfers left it.
 */
#include "regs.h"

#include <cctype>
#include <cstdio>
#include <utility>

namespace korvane::sim {
namespace {

// Returns 0 to 15 for a hex digit of either case, and -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two hex digits at text[at], or -1.
int HexByte(const std::string& text, std::size_t at) {
  // A text too short for two characters is refused; for a 2-character cell text at 0, the test 1
  // >= 2 is false and both digits are read.
  if (at + 1 >= text.size()) return -1;
  const int high = HexDigit(text[at]);
  const int low = HexDigit(text[at + 1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

bool ParseRegisterDump(std::istream& in, RegisterDump* dump, std::string* error) {
  *dump = RegisterDump{};
  std::bitset<16> rows_seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const int row = HexByte(line, 0);
    // The column-label header starts with spaces and fails HexByte, so it and any warning lines
    // are skipped rather than failing the parse.
    if (row < 0 || line.size() < 3 || line[2] != ':') continue;  // header or other text
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    // Row 0x25 gives 37 % 16 = 5 and fails. Rows 0x00 to 0xF0 map to bits 0 to 15 of rows_seen.
    if (row % 16 != 0) return fail("a row starts at a multiple of 0x10");
    if (rows_seen[static_cast<std::size_t>(row / 16)]) return fail("row given twice");
    rows_seen.set(static_cast<std::size_t>(row / 16));
    // Cells sit at fixed columns: "00: " then three characters per register.
    for (std::size_t cell = 0; cell < 16; ++cell) {
      // Cell 0 sits at column 4 and cell 15 at 4 + 45 = 49. A line cut short yields an empty text,
      // which counts as blank.
      const std::size_t at = 4 + 3 * cell;
      const std::string text = at < line.size() ? line.substr(at, 2) : std::string();
      const std::size_t reg = static_cast<std::size_t>(row) + cell;
      const int value = HexByte(text, 0);
      if (value >= 0) {
        dump->values[reg] = static_cast<uint8_t>(value);
      } else if (text == "XX") {
        dump->unreadable.set(reg);
      } else if (text.find_first_not_of(' ') != std::string::npos) {
        return fail("cell " + std::to_string(cell) + " is '" + text + "', not two hex digits, XX or blank");
      }
      // The character after each cell, when present, must be a space; for cell 15 that is column
      // 51, before the ASCII column.
      if (at + 2 < line.size() && line[at + 2] != ' ') return fail("cells are separated by one space");
    }
  }
  if (rows_seen.none()) {
    *error = "no register rows (expected lines like '00: 60 00 ff ...')";
    return false;
  }
  return true;
}

RegisterFile::RegisterFile(uint8_t address7, const RegisterDump& seed, std::string source)
    : address7_(address7), registers_(seed), source_(std::move(source)) {}

// Only the direction is recorded and the pointer keeps its value, so a read without a pointer
// write continues from the last transfer.
bool RegisterFile::Select(uint8_t, bool read, Millis) {
  reading_ = read;
  pointer_set_ = false;
  return true;
}

bool RegisterFile::Receive(uint8_t byte) {
  // Bytes that arrive during a read are not acknowledged.
  if (reading_) return false;
  if (!pointer_set_) {
    // Pointing at an unreadable register is refused, and the pointer is left unchanged.
    if (registers_.unreadable[byte]) return false;
    pointer_ = byte;
    pointer_set_ = true;
    return true;
  }
  if (registers_.unreadable[pointer_]) return false;
  registers_.values[pointer_++] = byte;  // uint8_t: the pointer wraps from 0xFF to 0
  return true;
}

uint8_t RegisterFile::Transmit() {
  // Transmit cannot refuse a byte, so an unreadable register reads as 0xFF, and the pointer still
  // advances past it.
  const uint8_t byte = registers_.unreadable[pointer_] ? 0xFF : registers_.values[pointer_];
  ++pointer_;
  return byte;
}

std::string RegisterFile::Describe() const {
  char text[160];
  std::snprintf(text, sizeof text, "0x%02X: register file, 256 registers of 8 bits from %s", address7_,
                source_.c_str());
  std::string line = text;
  // The note is appended only when at least one register is unreadable.
  if (registers_.unreadable.any()) line += " (" + std::to_string(registers_.unreadable.count()) + " unreadable)";
  return line;
}

}  // namespace korvane::sim

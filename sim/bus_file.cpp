/*
 * Builds a simulated bus from a text description. Each line loses its '#' comment and is split
 * into a kind and its whitespace-separated arguments, which are tried as unsigned numbers. The
 * kind's own range checks then run before a device is created and handed to the bus. Loading stops
 * at the first bad line with "line N: reason" in error, while devices from earlier lines stay on
 * the bus; blank and comment-only lines are skipped.
 */
#include "bus_file.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "regs.h"
#include "sensor.h"

namespace korvane::sim {
namespace {

// Base 0 lets strtoul take decimal, 0x-hexadecimal or leading-0 octal. The whole text must be
// consumed, so "12k" fails, and a leading minus is refused because strtoul would otherwise turn
// "-1" into a huge value.
bool ParseUnsigned(const std::string& text, unsigned long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoul(text.c_str(), &end, 0);
  return *end == '\0' && text[0] != '-';
}

// v & (v - 1) clears the lowest set bit, so it is zero only when a single bit is set: 256 & 255 =
// 0, but 384 & 383 = 256. Zero is excluded separately.
bool PowerOfTwo(unsigned long v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool LoadBus(std::istream& in, Millis write_cycle_ms, Bus* bus, std::string* error, const std::string& folder) {
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Keeps everything before the first '#'; with no '#', find returns npos and substr keeps the
    // whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    // numeric turns false as soon as one argument is not a number. Only eeprom and lines require
    // it, because sensor and regs carry a text argument and parse their address on their own.
    std::vector<unsigned long> n(args.size());
    bool numeric = true;
    for (std::size_t i = 0; i < args.size(); ++i) numeric = numeric && ParseUnsigned(args[i], &n[i]);

    if (kind == "eeprom") {
      if (args.size() != 4 || !numeric) return fail("expected: eeprom ADDRESS SIZE PAGE ADDRESS_BYTES");
      if (n[0] > 0x7F) return fail("address above 0x7F");
      if (!PowerOfTwo(n[1]) || n[1] > (1ul << 24)) return fail("size must be a power of two up to 16 MiB");
      if (!PowerOfTwo(n[2]) || n[2] > n[1]) return fail("page size must be a power of two up to the size");
      if (n[3] != 1 && n[3] != 2) return fail("1 or 2 address bytes");
      EepromGeometry g{static_cast<uint8_t>(n[0]), n[1], n[2], static_cast<int>(n[3]), write_cycle_ms};
      auto eeprom = std::make_unique<Eeprom>(g);
      // The device spans Blocks() consecutive addresses from ADDRESS, and that run must end at
      // 0x80: with 4 blocks the highest allowed address is 0x7C (0x7C + 4 = 0x80).
      if (n[0] + static_cast<unsigned long>(eeprom->Blocks()) > 0x80) return fail("the blocks reach beyond 0x7F");
      if (!bus->Add(std::move(eeprom))) return fail("address taken by another device");
    } else if (kind == "sensor") {
      if (args.empty() || args.size() > 2 || !ParseUnsigned(args[0], &n[0])) {
        return fail("expected: sensor ADDRESS [CELSIUS]");
      }
      if (n[0] > 0x7F) return fail("address above 0x7F");
      double celsius = 25.5;
      if (args.size() == 2) {
        char* end = nullptr;
        celsius = std::strtod(args[1].c_str(), &end);
        if (*end != '\0' || celsius < -128.0 || celsius >= 128.0) return fail("temperature from -128 to 127.99");
      }
      // Signed 8.8 fixed point: 25.5 gives lround(6528.0) = 6528, which is 0x1980.
      const auto raw = static_cast<int16_t>(std::lround(celsius * 256.0));
      if (!bus->Add(std::make_unique<Sensor>(static_cast<uint8_t>(n[0]), raw))) {
        return fail("address taken by another device");
      }
    } else if (kind == "regs") {
      if (args.size() != 2 || !ParseUnsigned(args[0], &n[0])) return fail("expected: regs ADDRESS FILE");
      if (n[0] > 0x7F) return fail("address above 0x7F");
      std::filesystem::path path(args[1]);
      // A relative dump path is looked up next to the bus file; an absolute one is used as given.
      if (path.is_relative() && !folder.empty()) path = std::filesystem::path(folder) / path;
      std::ifstream dump_file(path);
      if (!dump_file) return fail("cannot read " + path.string());
      RegisterDump dump;
      std::string why;
      if (!ParseRegisterDump(dump_file, &dump, &why)) return fail(path.string() + ": " + why);
      auto regs = std::make_unique<RegisterFile>(static_cast<uint8_t>(n[0]), dump, path.filename().string());
      if (!bus->Add(std::move(regs))) return fail("address taken by another device");
    } else if (kind == "lines") {
      // The count goes straight to the bus; the 0 to 32 range is checked here.
      if (args.size() != 1 || !numeric || n[0] > 32) return fail("expected: lines COUNT (0 to 32)");
      bus->SetLineCount(static_cast<int>(n[0]));
    } else {
      return fail("unknown item '" + kind + "'");
    }
  }
  return true;
}

}  // namespace korvane::sim

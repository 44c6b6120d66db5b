// Settings that korvane-run hands to the preloaded library through the environment, and
// the naming rules of the bus device files.
#ifndef KORVANE_I2CDEV_BUS_CONFIG_H
#define KORVANE_I2CDEV_BUS_CONFIG_H

#include <string>
#include <string_view>
#include <vector>

namespace korvane::i2cdev {

// Environment variables read by the preloaded library.
inline constexpr const char* kEnvBuses = "KORVANE_I2CDEV_BUSES";          // "1=127.0.0.1:0,2=[::1]:3"
inline constexpr const char* kEnvBitrate = "KORVANE_I2CDEV_BITRATE";      // bits/s
inline constexpr const char* kEnvTimeout = "KORVANE_I2CDEV_TIMEOUT_MS";   // every wait of a device
inline constexpr const char* kEnvCombined = "KORVANE_I2CDEV_COMBINED";    // "split" or "sequence"
inline constexpr const char* kEnvVerbose = "KORVANE_I2CDEV_VERBOSE";      // "1": log to stderr
inline constexpr const char* kEnvLibrary = "KORVANE_I2CDEV_LIBRARY";      // korvane-run: the .so

// How a transfer of several messages reaches the gateway.
enum class CombinedMode {
  kSplit,     // one read or write command per message, each a transfer of its own
  kSequence,  // one command sequence per transfer, repeated starts between the messages
};

struct BusTarget {
  int bus = 1;  // N of /dev/i2c-N
  std::string host = "127.0.0.1";
  int port_index = 0;
};

struct Settings {
  std::vector<BusTarget> buses;
  int bitrate = 100000;
  int timeout_ms = 1000;
  CombinedMode combined = CombinedMode::kSplit;
  bool verbose = false;
};

// Parses a decimal or 0x-hex number that fills the whole text and lies in [low, high].
bool ParseNumber(std::string_view text, long low, long high, long* out);

// "N=HOST:PORT_INDEX"; HOST may be an IPv6 address, bracketed or not (the index follows
// the last colon).
bool ParseBusTarget(std::string_view text, BusTarget* out, std::string* error);

// The list form of kEnvBuses, and back.
std::string FormatBuses(const std::vector<BusTarget>& buses);
bool ParseBuses(std::string_view text, std::vector<BusTarget>* out, std::string* error);

// Reads every setting from the environment; an unset variable keeps its default.
bool SettingsFromEnvironment(Settings* out, std::string* error);

// The bus number N when path names /dev/i2c-N or /dev/i2c/N after lexical normalisation
// ("//", "/./", "/../"), otherwise -1. A relative path is taken relative to base.
int BusNumberOfPath(std::string_view base, std::string_view path);

}  // namespace korvane::i2cdev

#endif

/*
 * Turns the environment variables that korvane-run sets into Settings, writes bus lists back out
 * in the same form, and maps device paths to bus numbers. ParseBuses splits the list on commas and
 * hands each piece to ParseBusTarget, which reads the bus and the port index with ParseNumber.
 * SettingsFromEnvironment fills a local Settings and copies it out only when every variable is
 * accepted. BusNumberOfPath first normalises the path without touching the file system, then reads
 * a strict decimal suffix.
 */
#include "bus_config.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace korvane::i2cdev {

bool ParseNumber(std::string_view text, long low, long high, long* out) {
  if (text.empty() || text.size() > 20) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x" as hex and a leading 0 as octal, so "010" yields 8.
  const long value = std::strtol(copy.c_str(), &end, 0);
  // strtol itself would skip leading blanks and accept a sign, so those first characters are
  // rejected here. The end check requires the whole text to be used, so "12ab" fails, and errno
  // catches out-of-range values.
  if (errno != 0 || end != copy.c_str() + copy.size() || copy[0] == '-' || copy[0] == '+' ||
      copy[0] == ' ')
    return false;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

bool ParseBusTarget(std::string_view text, BusTarget* out, std::string* error) {
  const auto equals = text.find('=');
  // The index follows the last colon, so colons inside an IPv6 host stay in the host. For
  // "2=[::1]:3" this gives bus 2, host "::1" and index 3.
  const auto colon = text.rfind(':');
  long bus = 0;
  long index = 0;
  if (equals == std::string_view::npos || colon == std::string_view::npos || colon < equals ||
      !ParseNumber(text.substr(0, equals), 0, 1000000, &bus) ||
      !ParseNumber(text.substr(colon + 1), 0, 99, &index)) {
    *error = "bus '" + std::string(text) + "' is not N=HOST:PORT_INDEX (port index 0 to 99)";
    return false;
  }
  std::string_view host = text.substr(equals + 1, colon - equals - 1);
  // Brackets are removed only when both are present.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    *error = "bus '" + std::string(text) + "' names no host";
    return false;
  }
  out->bus = static_cast<int>(bus);
  out->host = std::string(host);
  out->port_index = static_cast<int>(index);
  return true;
}

std::string FormatBuses(const std::vector<BusTarget>& buses) {
  std::string text;
  for (const BusTarget& b : buses) {
    if (!text.empty()) text += ',';
    // A host containing a colon gets its brackets back, so the last-colon rule parses it the same
    // way again.
    const bool v6 = b.host.find(':') != std::string::npos;
    text += std::to_string(b.bus) + '=' + (v6 ? "[" + b.host + "]" : b.host) + ':' +
            std::to_string(b.port_index);
  }
  return text;
}

bool ParseBuses(std::string_view text, std::vector<BusTarget>* out, std::string* error) {
  out->clear();
  // An empty list parses to no buses. A trailing comma is accepted, but a leading or doubled comma
  // gives an empty target, which fails.
  while (!text.empty()) {
    const auto comma = text.find(',');
    BusTarget target;
    if (!ParseBusTarget(text.substr(0, comma), &target, error)) return false;
    // The second target with a bus number already seen fails the whole list.
    for (const BusTarget& known : *out) {
      if (known.bus == target.bus) {
        *error = "bus " + std::to_string(target.bus) + " is given twice";
        return false;
      }
    }
    out->push_back(target);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return true;
}

bool SettingsFromEnvironment(Settings* out, std::string* error) {
  Settings s;
  if (const char* v = std::getenv(kEnvBuses)) {
    if (!ParseBuses(v, &s.buses, error)) return false;
  } else {
    s.buses.push_back(BusTarget{});
  }
  long number = 0;
  if (const char* v = std::getenv(kEnvBitrate)) {
    if (!ParseNumber(v, 1, 100000000, &number)) {
      *error = std::string(kEnvBitrate) + " is not a bit rate: " + v;
      return false;
    }
    s.bitrate = static_cast<int>(number);
  }
  if (const char* v = std::getenv(kEnvTimeout)) {
    if (!ParseNumber(v, 1, 3600000, &number)) {
      *error = std::string(kEnvTimeout) + " is not a time-out in ms: " + v;
      return false;
    }
    s.timeout_ms = static_cast<int>(number);
  }
  if (const char* v = std::getenv(kEnvCombined)) {
    const std::string_view mode(v);
    if (mode == "split") {
      s.combined = CombinedMode::kSplit;
    } else if (mode == "sequence") {
      s.combined = CombinedMode::kSequence;
    } else {
      *error = std::string(kEnvCombined) + " is neither split nor sequence: " + v;
      return false;
    }
  }
  // Any value other than exactly "1" turns logging off.
  if (const char* v = std::getenv(kEnvVerbose)) s.verbose = std::string_view(v) == "1";
  *out = s;
  return true;
}

namespace {

// Collapses "//", "." and ".." of an absolute path without looking at the file system.
std::string Normalize(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      // A ".." at the root is dropped, so "/dev/../dev//i2c-3" becomes "/dev/i2c-3".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

int DecimalSuffix(std::string_view text) {
  // Leading zeros are refused, so "/dev/i2c-01" gives -1. At most 7 digits keeps n within int.
  if (text.empty() || text.size() > 7 || (text.size() > 1 && text[0] == '0')) return -1;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

int BusNumberOfPath(std::string_view base, std::string_view path) {
  std::string full;
  // An absolute path ignores base.
  if (!path.empty() && path[0] == '/') {
    full = Normalize(path);
  } else {
    full = Normalize(std::string(base) + "/" + std::string(path));
  }
  const std::string_view f(full);
  if (f.substr(0, 9) == "/dev/i2c-") return DecimalSuffix(f.substr(9));
  if (f.substr(0, 9) == "/dev/i2c/") return DecimalSuffix(f.substr(9));
  return -1;
}

}  // namespace korvane::i2cdev

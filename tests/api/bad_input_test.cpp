// Bad arguments at every export, against the fake gateway on loopback: the result each one
// gets, that a refused call sends nothing, and that every call returns within a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KorvaneI2C.h"
#include "api/DeviceRegistry.h"
#include "hostile/indexed_gateway.h"
#include "support/fake_gateway.h"

namespace korvane {
namespace {

using test::Action;
using test::Bytes;
using test::Hex;
using test::ReceivedTelegram;
using test::Session;
using Clock = std::chrono::steady_clock;

// No call here waits for a reply that does not come with a time-out above this, so every
// one must be back well within it, refused or not (generous for sanitizer builds).
constexpr std::chrono::milliseconds kBound{3000};
constexpr uint16_t kCmdReset = 0x0104;

// Runs call and fails the test when it takes longer than kBound.
int Timed(const std::string& name, const std::function<int()>& call) {
  const auto start = Clock::now();
  const int rc = call();
  const auto took = Clock::now() - start;
  EXPECT_LT(took, kBound) << name << " took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  return rc;
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(g_.index, 0) << "no free port index";
    ASSERT_EQ(I2COpenDeviceEx(&handle_, 100, g_.index, "127.0.0.1", 1000), 0);
    session_ = g_.gw->WaitForSession(0);
    ASSERT_NE(session_, nullptr);
    ASSERT_TRUE(session_->WaitForCommand(0x0107));
  }
  void TearDown() override {
    if (handle_ > 0) {
      EXPECT_EQ(I2CCloseDevice(handle_), 0);
    }
  }

  // The requests the gateway received after the first `before` telegrams, up to a reset sent
  // now as a marker: TCP delivers in order, so anything a call sent arrives before it.
  std::vector<ReceivedTelegram> SentSince(std::size_t before) {
    EXPECT_EQ(I2CReset(handle_), 0);
    ReceivedTelegram marker;
    EXPECT_TRUE(session_->WaitForCommand(kCmdReset, &marker, test::kDefaultWait, before));
    std::vector<ReceivedTelegram> sent;
    const auto all = session_->telegrams();
    for (std::size_t i = before; i < all.size() && all[i].id != marker.id; ++i) sent.push_back(all[i]);
    return sent;
  }

  test::IndexedGateway g_;
  std::shared_ptr<Session> session_;
  int handle_ = -1;
};

// Calls on an open device. A refused call sends nothing; where only the low 16 bits of a
// length count, or an out-argument is optional, the call goes out with that meaning kept.
TEST_F(BadInput, ArgumentsOfCallsOnAnOpenDevice) {
  const int h = handle_;
  std::vector<unsigned char> big(65535, 0x5A);  // holds the largest length a telegram can name
  unsigned char buf[32];
  const unsigned char data[] = {0x12, 0x34};
  const unsigned char sequence[] = {1, 2, 3, 4};
  char text[32];
  int value = 77, count = 77;

  struct Case {
    const char* name;
    std::function<int()> call;
    int expected;
    uint16_t command;     // the request it sends, 0 for none
    const char* payload;  // its payload, when it sends one
  };
  const int kRefused = KORVANE_INVALID_PARAMETER;
  const std::vector<Case> cases = {
      // Null buffers whose length names bytes: refused unsent.
      {"write null buffer", [&] { return I2CWrite(h, 0x40, nullptr, 2, &value); }, kRefused, 0, ""},
      {"write null buffer, negative length", [&] { return I2CWrite(h, 0x40, nullptr, -1, nullptr); }, kRefused, 0, ""},
      {"read null buffer", [&] { return I2CRead(h, 0xA0, nullptr, 4); }, kRefused, 0, ""},
      {"read null buffer, negative length", [&] { return I2CRead(h, 0xA0, nullptr, -1); }, kRefused, 0, ""},
      {"read null buffer, huge length", [&] { return I2CRead(h, 0xA0, nullptr, INT_MAX); }, kRefused, 0, ""},
      {"eeprom read null buffer", [&] { return I2CReadEEProm(h, 0, 0, nullptr, 16, 0); }, kRefused, 0, ""},
      {"eeprom write null buffer", [&] { return I2CWriteEEProm(h, 0, 0, nullptr, 2, 0); }, kRefused, 0, ""},
      {"eeprom poll null buffer", [&] { return I2CWriteEEPromPollAck(h, 0, 0, nullptr, 2, 0, 5); }, kRefused, 0, ""},
      {"sequence null sequence", [&] { return I2CSequence(h, nullptr, 4, buf, 32, &count, &value); }, kRefused, 0, ""},
      {"sequence null result", [&] { return I2CSequence(h, sequence, 4, nullptr, 32, &count, &value); }, kRefused, 0,
       ""},
      {"sequence null result, negative size", [&] { return I2CSequence(h, sequence, 4, nullptr, -1, &count, &value); },
       kRefused, 0, ""},
      {"device info null record", [&] { return DeviceInfo(h, nullptr); }, kRefused, 0, ""},
      // Text buffers: null or no room gives 0 and sends nothing.
      {"status null buffer", [&] { return DeviceStatus(h, nullptr, 8); }, 0, 0, ""},
      {"status size 0", [&] { return DeviceStatus(h, text, 0); }, 0, 0, ""},
      {"status negative size", [&] { return DeviceStatus(h, text, INT_MIN); }, 0, 0, ""},
      {"version null buffer", [&] { return DLLInfo(nullptr, 32); }, 0, 0, ""},
      {"version size 0", [&] { return DLLInfo(text, 0); }, 0, 0, ""},
      {"version negative size", [&] { return DLLInfo(text, -1); }, 0, 0, ""},
      {"error text null buffer", [&] { return I2CErrorMessage(0x120, nullptr, INT_MAX); }, 0, 0, ""},
      {"error text negative size", [&] { return I2CErrorMessage(0x120, text, INT_MIN); }, 0, 0, ""},
      // Data that does not fit in one telegram: refused unsent.
      {"write length -1", [&] { return I2CWrite(h, 0x40, big.data(), -1, nullptr); }, kRefused, 0, ""},
      {"write huge length", [&] { return I2CWrite(h, 0x40, big.data(), INT_MAX, nullptr); }, kRefused, 0, ""},
      {"eeprom write length -1", [&] { return I2CWriteEEProm(h, 0, 0, big.data(), -1, 0); }, kRefused, 0, ""},
      {"eeprom poll length -1", [&] { return I2CWriteEEPromPollAck(h, 0, 0, big.data(), -1, 0, 5); }, kRefused, 0, ""},
      {"sequence length -1", [&] { return I2CSequence(h, big.data(), -1, buf, 32, nullptr, nullptr); }, kRefused, 0,
       ""},
      // Lengths whose low 16 bits are 0 name no bytes, so a null buffer is fine.
      {"read null buffer, length 0", [&] { return I2CRead(h, 0xA0, nullptr, 0); }, 0, 0x0110, "A0 00 00 00"},
      {"read null buffer, length 65536", [&] { return I2CRead(h, 0xA0, nullptr, 0x10000); }, 0, 0x0110, "A0 00 00 00"},
      {"write null buffer, length 65536", [&] { return I2CWrite(h, 0x40, nullptr, 0x10000, nullptr); }, 0, 0x0111,
       "40 00"},
      {"eeprom read null buffer, length 0", [&] { return I2CReadEEProm(h, 0, 0, nullptr, 0, 0); }, 0, 0x0112,
       "A0 00 02 00 00 00 00 00 00"},
      {"eeprom write null buffer, length 0", [&] { return I2CWriteEEProm(h, 0, 0, nullptr, 0, 0); }, 0, 0x0113,
       "A0 00 02 00 00 00 00"},
      {"eeprom poll null buffer, length -65536",
       [&] { return I2CWriteEEPromPollAck(h, 0, 0, nullptr, -65536, 0, 5); }, 0, 0x0119,
       "A0 00 05 00 02 00 00 00 00"},
      {"sequence all null, sizes 65536 and 0", [&] { return I2CSequence(h, nullptr, 0x10000, nullptr, 0, nullptr, nullptr); },
       0, 0x0114, "00 00"},
      // Negative and huge lengths with real buffers: their low 16 bits go out.
      {"read length -1", [&] { return I2CRead(h, 0xA0, big.data(), -1); }, 0, 0x0110, "A0 00 FF FF"},
      {"read length 65540", [&] { return I2CRead(h, 0xA0, buf, 0x10004); }, 0, 0x0110, "A0 00 04 00"},
      {"eeprom read length -1", [&] { return I2CReadEEProm(h, 0, 0, big.data(), -1, 0); }, 0, 0x0112,
       "A0 00 02 00 00 00 00 FF FF"},
      {"write length 65538", [&] { return I2CWrite(h, 0x40, data, 0x10002, nullptr); }, 0, 0x0111, "40 00 12 34"},
      {"sequence result size -1", [&] { return I2CSequence(h, sequence, 4, big.data(), -1, nullptr, nullptr); }, 0,
       0x0114, "FF FF 01 02 03 04"},
      {"sequence result size 70000", [&] { return I2CSequence(h, sequence, 4, big.data(), 70000, nullptr, nullptr); },
       0, 0x0114, "70 11 01 02 03 04"},
      // Optional out-arguments may be null; values that are sent anyway keep their low bytes.
      {"read digital both null", [&] { return I2CReadDigital(h, nullptr, nullptr); }, 0, 0x0140, ""},
      {"raw get null byte", [&] { return I2CRAWGet(h, 0x1FF, nullptr); }, 0, 0x0117, "FF"},
      {"raw send extremes", [&] { return I2CRAWSend(h, -1, INT_MIN); }, 0, 0x0116, "FF 00"},
      {"write digital INT_MIN", [&] { return I2CWriteDigital(h, INT_MIN); }, 0, 0x0141, "00 00 00 80"},
  };
  for (const Case& c : cases) {
    std::memset(text, 'x', sizeof text);
    const std::size_t before = session_->telegram_count();
    EXPECT_EQ(Timed(c.name, c.call), c.expected) << c.name;
    const auto sent = SentSince(before);
    if (c.command == 0) {
      EXPECT_TRUE(sent.empty()) << c.name << " sent " << sent.front().Describe();
    } else if (sent.size() != 1) {
      ADD_FAILURE() << c.name << " sent " << sent.size() << " requests";
    } else {
      EXPECT_EQ(sent[0].command, c.command) << c.name;
      EXPECT_EQ(Hex(sent[0].payload), c.payload) << c.name;
    }
    EXPECT_EQ(text[0], 'x') << c.name;  // a text buffer of no size is not written
  }
  // Refused calls wrote no out-argument.
  EXPECT_EQ(value, 77);
  EXPECT_EQ(count, 77);
}

// Every handle-taking export with handles that name no open device: nothing is sent on any
// connection and no output is written, whatever the other arguments are.
TEST_F(BadInput, HandlesThatNameNoDevice) {
  int closed = -1;
  ASSERT_EQ(I2COpenDeviceEx(&closed, 100, g_.index, "127.0.0.1", 1000), 0);
  ASSERT_EQ(I2CCloseDevice(closed), 0);
  const auto closed_session = g_.gw->WaitForSession(1);
  ASSERT_NE(closed_session, nullptr);
  ASSERT_TRUE(closed_session->WaitForPeerClose());
  const std::size_t closed_count = closed_session->telegram_count();

  unsigned char buf[32];
  unsigned char record[KORVANE_DEVICE_INFO_SIZE];
  char text[8];
  int value = 77;
  char byte = 'x';
  struct Call {
    const char* name;
    std::function<int(int)> call;
    int expected;
  };
  const int kInvalid = KORVANE_INVALID_HANDLE;
  const std::vector<Call> calls = {
      {"close", [&](int x) { return I2CCloseDevice(x); }, kInvalid},
      {"device info", [&](int x) { return DeviceInfo(x, record); }, kInvalid},
      {"device status", [&](int x) { return DeviceStatus(x, text, sizeof text); }, 1},
      {"write", [&](int x) { return I2CWrite(x, 0x40, buf, 4, &value); }, kInvalid},
      {"read", [&](int x) { return I2CRead(x, 0xA0, buf, 4); }, kInvalid},
      {"eeprom read", [&](int x) { return I2CReadEEProm(x, 0, 0, buf, 4, 0); }, kInvalid},
      {"eeprom write", [&](int x) { return I2CWriteEEProm(x, 0, 0, buf, 4, 0); }, kInvalid},
      {"eeprom poll", [&](int x) { return I2CWriteEEPromPollAck(x, 0, 0, buf, 4, 0, 1); }, kInvalid},
      {"reset", [&](int x) { return I2CReset(x); }, kInvalid},
      {"read digital", [&](int x) { return I2CReadDigital(x, &value, &value); }, kInvalid},
      {"write digital", [&](int x) { return I2CWriteDigital(x, 1); }, kInvalid},
      {"sequence", [&](int x) { return I2CSequence(x, buf, 2, buf, 4, &value, &value); }, kInvalid},
      {"raw start", [&](int x) { return I2CRAWStart(x); }, kInvalid},
      {"raw send", [&](int x) { return I2CRAWSend(x, 1, 2); }, kInvalid},
      {"raw get", [&](int x) { return I2CRAWGet(x, 1, &byte); }, kInvalid},
      {"raw stop", [&](int x) { return I2CRAWStop(x); }, kInvalid},
      // The handle is looked at first; only the two exports that check their buffer before
      // the handle answer for it.
      {"read null buffer", [&](int x) { return I2CRead(x, 0xA0, nullptr, 4); }, kInvalid},
      {"sequence null result", [&](int x) { return I2CSequence(x, buf, 2, nullptr, 4, nullptr, nullptr); }, kInvalid},
      {"device info null record", [&](int x) { return DeviceInfo(x, nullptr); }, KORVANE_INVALID_PARAMETER},
      {"device status null buffer", [&](int x) { return DeviceStatus(x, nullptr, 8); }, 0},
  };
  const std::size_t before = session_->telegram_count();
  for (const int bad : {0, -1, closed, handle_ + 1000, INT_MAX, INT_MIN}) {
    for (const Call& c : calls) {
      const std::string name = std::string(c.name) + " on handle " + std::to_string(bad);
      std::memset(record, 0x77, sizeof record);
      std::memset(text, 'x', sizeof text);
      EXPECT_EQ(Timed(name, [&] { return c.call(bad); }), c.expected) << name;
      EXPECT_EQ(record[0], std::strcmp(c.name, "device info") == 0 ? 0 : 0x77) << name;  // cleared first
      EXPECT_EQ(text[0], 'x') << name;
    }
  }
  EXPECT_EQ(value, 77);
  EXPECT_EQ(byte, 'x');
  EXPECT_TRUE(SentSince(before).empty());
  EXPECT_EQ(closed_session->telegram_count(), closed_count);
  EXPECT_EQ(g_.gw->session_count(), 2u);
}

// The open functions. A refused argument takes no handle number, leaves the handle variable
// as it was and never connects; a host text that names no address fails to connect after
// taking a number (handle variable -1); time-outs of 0 and INT_MAX are used as given.
TEST_F(BadInput, ArgumentsOfTheOpenFunctions) {
  // The gateway confirms a connect and ignores everything else, so an open that gets past
  // connecting can end only by its own time-outs.
  const auto silent_after_connect = [](Session&, const ReceivedTelegram& t) {
    return (t.command & 0xFF) == 0x01 ? Action::kDefault : Action::kHandled;
  };
  g_.gw->SetHandler(silent_after_connect);
  constexpr int kUntouched = 4242;
  const int idx = g_.index;
  const std::string long_host(100000, 'a');
  struct Case {
    const char* name;
    std::function<int(int*)> call;
    int expected;
    int handle_after;  // kUntouched or -1
  };
  const int kRefused = KORVANE_INVALID_PARAMETER;
  const int kUnresolved = KORVANE_NOT_CONNECTED;
  const std::vector<Case> unconnected = {
      {"null handle variable", [&](int*) { return I2COpenDeviceEx(nullptr, 100, idx, "127.0.0.1", 1000); }, kRefused,
       kUntouched},
      {"null handle variable, port 5000", [&](int*) { return I2COpenDevice(nullptr, 100, "127.0.0.1", 1000); },
       kRefused, kUntouched},
      {"null host", [&](int* x) { return I2COpenDeviceEx(x, 100, idx, nullptr, 1000); }, kRefused, kUntouched},
      {"null host, port 5000", [&](int* x) { return I2COpenDevice(x, 100, nullptr, 1000); }, kRefused, kUntouched},
      {"time-out -1", [&](int* x) { return I2COpenDeviceEx(x, 100, idx, "127.0.0.1", -1); }, kRefused, kUntouched},
      {"time-out INT_MIN, port 5000", [&](int* x) { return I2COpenDevice(x, 100, "127.0.0.1", INT_MIN); }, kRefused,
       kUntouched},
      {"port index 100", [&](int* x) { return I2COpenDeviceEx(x, 100, 100, "127.0.0.1", 1000); }, kRefused, kUntouched},
      {"port index -1", [&](int* x) { return I2COpenDeviceEx(x, 100, -1, "127.0.0.1", 1000); }, kRefused, kUntouched},
      {"port index 1000", [&](int* x) { return I2COpenDeviceEx(x, 100, 1000, "127.0.0.1", 1000); }, kRefused,
       kUntouched},
      {"empty host", [&](int* x) { return I2COpenDeviceEx(x, 100, idx, "", 1000); }, kUnresolved, -1},
      {"blank host", [&](int* x) { return I2COpenDeviceEx(x, 100, idx, " ", 1000); }, kUnresolved, -1},
      {"host with spaces", [&](int* x) { return I2COpenDeviceEx(x, 100, idx, "host with spaces", 1000); }, kUnresolved,
       -1},
      {"address with a trailing space", [&](int* x) { return I2COpenDeviceEx(x, 100, idx, "127.0.0.1 ", 1000); },
       kUnresolved, -1},
      {"address with a port", [&](int* x) { return I2COpenDeviceEx(x, 100, idx, "127.0.0.1:5000", 1000); },
       kUnresolved, -1},
      {"100000-byte host", [&](int* x) { return I2COpenDeviceEx(x, 100, idx, long_host.c_str(), 1000); }, kUnresolved,
       -1},
  };
  // These reach the gateway, which never answers the bus configuration.
  const std::vector<Case> connected = {
      // Only the low byte of the port index counts.
      {"port index + 256", [&](int* x) { return I2COpenDeviceEx(x, 100, idx + 256, "127.0.0.1", 200); },
       KORVANE_TIMEOUT, -1},
      {"port index - 256", [&](int* x) { return I2COpenDeviceEx(x, 100, idx - 256, "127.0.0.1", 200); },
       KORVANE_TIMEOUT, -1},
      {"time-out 0", [&](int* x) { return I2COpenDeviceEx(x, 100, idx, "127.0.0.1", 0); }, KORVANE_TIMEOUT, -1},
  };

  int expected_next = handle_ + 1;
  const auto run = [&](const Case& c) {
    int h = kUntouched;
    EXPECT_EQ(Timed(c.name, [&] { return c.call(&h); }), c.expected) << c.name;
    EXPECT_EQ(h, c.handle_after) << c.name;
    if (c.handle_after != kUntouched) ++expected_next;
    EXPECT_EQ(Registry().Count(), 1u) << c.name;  // no entry left behind
  };
  // An open on the answering gateway with time-out INT_MAX, used like any other: its number
  // shows how many the opens before it took.
  const auto open_answered = [&] {
    g_.gw->SetHandler(nullptr);
    int h = kUntouched;
    EXPECT_EQ(Timed("time-out INT_MAX", [&] { return I2COpenDeviceEx(&h, 100, idx, "127.0.0.1", INT_MAX); }), 0);
    EXPECT_EQ(h, expected_next++);
    EXPECT_EQ(Timed("reset, time-out INT_MAX", [&] { return I2CReset(h); }), 0);
    EXPECT_EQ(Timed("close, time-out INT_MAX", [&] { return I2CCloseDevice(h); }), 0);
    g_.gw->SetHandler(silent_after_connect);
  };

  for (const Case& c : unconnected) run(c);
  open_answered();
  // None of the opens before the answered one connected: it was the second session.
  const auto answered = g_.gw->WaitForSession(1);
  ASSERT_NE(answered, nullptr);
  EXPECT_TRUE(answered->WaitForCommand(0x0104));
  EXPECT_EQ(g_.gw->session_count(), 2u);

  for (const Case& c : connected) run(c);
  EXPECT_NE(g_.gw->WaitForSession(3), nullptr);  // both port indices reached this gateway
  open_answered();
  g_.gw->SetHandler(nullptr);
}

}  // namespace
}  // namespace korvane

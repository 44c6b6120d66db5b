// The keep-alive supervision giving up while the gateway keeps talking: a keep-alive request
// with interval 0 read in the middle of the supervision's own disconnect (by the keep-alive
// thread itself or by a waiting caller), and a close or a failed open while that disconnect
// waits. Nothing may crash, stall past its own time-out or leave a thread behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KorvaneI2C.h"
#include "indexed_gateway.h"
#include "proc_stats.h"

namespace korvane::test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Threads of this process once the library's threads have ended (they end right after a
// close returns, so allow them a moment).
// Threads of this process before a test starts its own. A sanitizer's runtime starts a
// thread of its own with the first thread a process makes, so make one first.
int ThreadsAtStart() {
  std::thread([] {}).join();
  std::this_thread::sleep_for(Millis(50));
  return Threads();
}

::testing::AssertionResult ThreadsBackTo(int count) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Threads() != count && Clock::now() < until) std::this_thread::sleep_for(Millis(5));
  if (Threads() == count) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Threads() << " threads, expected " << count;
}

// On the supervision's disconnect request: a keep-alive request with interval 0 at once,
// the confirmation 100 ms later.
void SwitchOffThenConfirm(Session& s, const ReceivedTelegram& t) {
  s.SendKeepAlive(0, 7);
  s.ReplyLater(t, Millis(100), 0);
}

TEST(SupervisionRace, IntervalZeroDuringTheSupervisionsDisconnect) {
  const int threads_before = ThreadsAtStart();
  IndexedGateway g;
  ASSERT_GE(g.index, 0);
  g.gw->SetHandler([](Session& s, const ReceivedTelegram& t) {
    if (t.command != kCmdDisconnect) return Action::kDefault;
    SwitchOffThenConfirm(s, t);
    return Action::kHandled;
  });
  int handle = -1;
  ASSERT_EQ(I2COpenDeviceEx(&handle, 100, g.index, "127.0.0.1", 1000), 0);
  auto s = g.gw->WaitForSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SendKeepAlive(200, 5));  // then silence: the supervision gives up
  ASSERT_TRUE(s->WaitForCommand(kCmdDisconnect, nullptr, Millis(3000)));
  ASSERT_TRUE(s->WaitForPeerClose(Millis(3000)));  // the confirmation ended the handshake
  const auto start = Clock::now();
  EXPECT_EQ(I2CCloseDevice(handle), 0);
  EXPECT_LT(MillisSince(start), 100);
  g.gw.reset();
  EXPECT_TRUE(ThreadsBackTo(threads_before)) << "a library thread outlived its device";
}

TEST(SupervisionRace, IntervalZeroReadByAWaitingCaller) {
  const int threads_before = ThreadsAtStart();
  IndexedGateway g;
  ASSERT_GE(g.index, 0);
  g.gw->SetHandler([](Session& s, const ReceivedTelegram& t) {
    if (t.command == kCmdDisconnect) {
      SwitchOffThenConfirm(s, t);
      return Action::kHandled;
    }
    return t.command == 0x0110 ? Action::kHandled : Action::kDefault;  // reads stay unanswered
  });
  int handle = -1;
  ASSERT_EQ(I2COpenDeviceEx(&handle, 100, g.index, "127.0.0.1", 400), 0);
  auto s = g.gw->WaitForSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SendKeepAlive(200, 5));
  // Each read waits its whole time-out while the supervision gives up and disconnects.
  unsigned char buffer[8];
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const int rc = I2CRead(handle, 0x50, buffer, 8);
    EXPECT_LE(MillisSince(start), 400 + 50) << "read " << i << " answered " << std::hex << rc;
    EXPECT_TRUE(rc == KORVANE_TIMEOUT || rc == KORVANE_NOT_CONNECTED || rc == KORVANE_NOT_ALLOWED_NOW) << std::hex << rc;
  }
  EXPECT_TRUE(s->WaitForCommand(kCmdDisconnect, nullptr, Millis(3000)));
  const auto start = Clock::now();
  EXPECT_EQ(I2CCloseDevice(handle), 0);
  EXPECT_LT(MillisSince(start), 400 + 50);
  s.reset();
  g.gw.reset();
  EXPECT_TRUE(ThreadsBackTo(threads_before));
}

// The gateway asks for supervision, then answers nothing at all: the supervision starts its
// own disconnect and waits for a confirmation that never comes.
struct SilentAfterSupervision {
  IndexedGateway g;
  std::atomic<bool> silent{false};

  explicit SilentAfterSupervision(uint32_t interval_ms) {
    g.gw->SetHandler([this, interval_ms](Session& s, const ReceivedTelegram& t) {
      if (t.command == kCmdConnect) {
        s.Reply(t, 0);
        s.SendKeepAlive(interval_ms, 5);
        return Action::kHandled;
      }
      return silent.load() ? Action::kHandled : Action::kDefault;
    });
  }
};

TEST(SupervisionRace, CloseWhileTheSupervisionDisconnects) {
  const int threads_before = ThreadsAtStart();
  SilentAfterSupervision gw(100);
  ASSERT_GE(gw.g.index, 0);
  int handle = -1;
  ASSERT_EQ(I2COpenDeviceEx(&handle, 100, gw.g.index, "127.0.0.1", 200), 0);
  gw.silent = true;
  auto s = gw.g.gw->WaitForSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WaitForCommand(kCmdDisconnect, nullptr, Millis(3000)));
  const auto start = Clock::now();
  EXPECT_EQ(I2CCloseDevice(handle), 0);
  EXPECT_LE(MillisSince(start), 200 + 50);
  s.reset();
  gw.g.gw.reset();
  EXPECT_TRUE(ThreadsBackTo(threads_before));
}

TEST(SupervisionRace, CloseAfterTheGatewayClosedDuringTheSupervisionsDisconnect) {
  SilentAfterSupervision gw(100);
  ASSERT_GE(gw.g.index, 0);
  int handle = -1;
  ASSERT_EQ(I2COpenDeviceEx(&handle, 100, gw.g.index, "127.0.0.1", 1000), 0);
  gw.silent = true;
  auto s = gw.g.gw->WaitForSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WaitForCommand(kCmdDisconnect, nullptr, Millis(3000)));
  s->Close();  // nothing can confirm the disconnect any more
  std::this_thread::sleep_for(Millis(50));
  const auto start = Clock::now();
  EXPECT_EQ(I2CCloseDevice(handle), 0);
  EXPECT_LT(MillisSince(start), 100);
}

TEST(SupervisionRace, FailedOpenWhileTheSupervisionDisconnects) {
  // Supervision at 40 ms gives up long before the bus configuration's time-out of 300 ms.
  const int threads_before = ThreadsAtStart();
  SilentAfterSupervision gw(40);
  ASSERT_GE(gw.g.index, 0);
  gw.silent = true;
  int handle = 0;
  const auto start = Clock::now();
  EXPECT_EQ(I2COpenDeviceEx(&handle, 100, gw.g.index, "127.0.0.1", 300), KORVANE_TIMEOUT);
  // The bus configuration waits its 300 ms; the failed open's own disconnect must not wait
  // for the supervision's handshake (1 s) on top.
  EXPECT_LE(MillisSince(start), 2 * 300 + 50);
  EXPECT_EQ(handle, -1);
  gw.g.gw.reset();
  EXPECT_TRUE(ThreadsBackTo(threads_before));
}

}  // namespace
}  // namespace korvane::test

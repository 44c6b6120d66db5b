// The reader turn on a real socket pair: waiting callers and the receive thread race for
// the socket while telegrams arrive whole, split and joined. Every telegram must be
// dispatched exactly once, whoever reads it, and every wait must end by its deadline.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "transport/reader_turn.h"
#include "wire/telegram_codec.h"

namespace korvane {
namespace {

constexpr int kIds = 2000;

class CountingSink : public CReaderTurn::Sink {
 public:
  explicit CountingSink(CReaderTurn** turn) : turn_(turn) {}
  void OnFrame(const uint8_t* frame, std::size_t length) override {
    codec::View t;
    ASSERT_TRUE(codec::Decode(frame, length, &t));
    ASSERT_LT(t.id, kIds);
    seen_[t.id].fetch_add(1);
    dispatched_.fetch_add(1);
  }
  void OnStreamEnd() override {
    ended_.store(true);
    (*turn_)->Close();
  }
  int Seen(int id) const { return seen_[id].load(); }
  int Dispatched() const { return dispatched_.load(); }
  bool Ended() const { return ended_.load(); }

 private:
  CReaderTurn** turn_;
  std::atomic<int> seen_[kIds] = {};
  std::atomic<int> dispatched_{0};
  std::atomic<bool> ended_{false};
};

// A connected TCP pair on loopback; fd[0] is set up as the library sets up its sockets.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    fd[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd[0], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fd[1] = accept(listener, nullptr, nullptr);
    close(listener);
    EXPECT_TRUE(platform::SetStreamOptions(fd[0]));
  }
  ~SocketPair() {
    platform::Close(fd[0]);
    close(fd[1]);
  }
};

int64_t Now() { return platform::MonotonicMicros(); }

struct Fixture {
  SocketPair pair;
  CReaderTurn* turn_ptr = nullptr;
  CountingSink sink{&turn_ptr};
  CReaderTurn turn{&sink};
  std::thread receive_thread;
  std::atomic<int> idle_passes{0};

  Fixture() {
    turn_ptr = &turn;
    EXPECT_TRUE(turn.Open(pair.fd[0]));
    receive_thread = std::thread([this] {
      while (turn.ServeIdle()) idle_passes.fetch_add(1);
    });
  }
  ~Fixture() {
    turn.Close();
    receive_thread.join();
  }
  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(pair.fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

std::vector<uint8_t> Telegram(int id) {
  const uint8_t payload[3] = {0, static_cast<uint8_t>(id), 0x5A};
  return codec::Build(0x8110, static_cast<uint16_t>(id), payload, sizeof payload);
}

TEST(ReaderTurn, CallersAndTheReceiveThreadDispatchEveryTelegramOnce) {
  Fixture f;
  std::mt19937 rng(12345);
  constexpr int kCallers = 4;
  std::atomic<int> late{0};
  std::vector<std::thread> callers;
  // Each caller waits for its own ids (id % kCallers), some of them at a moment when the
  // receive thread holds the turn, some when another caller does.
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int id = c; id < kIds; id += kCallers) {
        const int64_t deadline = Now() + 5000000;
        const auto result = CReaderTurn::Waiting(f.turn).Until([&] { return f.sink.Seen(id) > 0; }, deadline);
        if (result != CReaderTurn::Result::kDone) late.fetch_add(1);
      }
    });
  }
  // The writer sends every telegram once, in bursts: whole, joined, or split at random.
  std::vector<uint8_t> stream;
  for (int id = 0; id < kIds; ++id) {
    const std::vector<uint8_t> t = Telegram(id);
    stream.insert(stream.end(), t.begin(), t.end());
  }
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 40);
    f.Write(std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                                 stream.begin() + static_cast<std::ptrdiff_t>(pos + n)));
    pos += n;
    if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(late.load(), 0);
  // Whatever the callers left unread, the receive thread takes once they are gone.
  const int64_t until = Now() + 5000000;
  while (f.sink.Dispatched() < kIds && Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.sink.Dispatched(), kIds);
  for (int id = 0; id < kIds; ++id) ASSERT_EQ(f.sink.Seen(id), 1) << "id " << id;
}

TEST(ReaderTurn, WaitsEndByTheirDeadlineAndAtOnceWhenClosed) {
  Fixture f;
  // Nothing arrives: the wait ends at its deadline, not before, and not so much later that
  // it could be waiting for anything but its deadline (loose above: sanitizer builds on a
  // loaded machine wake late).
  int64_t start = Now();
  EXPECT_EQ(CReaderTurn::Waiting(f.turn).Until([] { return false; }, start + 150000), CReaderTurn::Result::kTimeout);
  int64_t took = Now() - start;
  EXPECT_GE(took, 150000);
  EXPECT_LT(took, 150000 + 500000);
  // A deadline already passed never waits, though the predicate is asked first.
  EXPECT_EQ(CReaderTurn::Waiting(f.turn).Until([] { return true; }, 0), CReaderTurn::Result::kDone);
  EXPECT_EQ(CReaderTurn::Waiting(f.turn).Until([] { return false; }, 0), CReaderTurn::Result::kTimeout);
  // Callers waiting on the socket and on the turn both end as soon as the run closes.
  std::vector<std::thread> waiters;
  std::atomic<int> closed{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (CReaderTurn::Waiting(f.turn).Until([] { return false; }, Now() + 10000000) == CReaderTurn::Result::kClosed) closed++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  start = Now();
  shutdown(f.pair.fd[0], SHUT_RDWR);  // as a close does: wakes the caller blocked in recv
  f.turn.Close();
  for (auto& t : waiters) t.join();
  took = Now() - start;
  EXPECT_EQ(closed.load(), 3);
  EXPECT_LT(took, 500000);  // the waits were 10 s long
}

TEST(ReaderTurn, TheReceiveThreadSleepsWhileACallerReads) {
  Fixture f;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int passes_before = f.idle_passes.load();
  // Telegrams that arrive while a caller waits never wake the receive thread. The writer
  // waits until the caller is inside Until (the predicate is first asked there).
  for (int id = 0; id < 200; ++id) {
    std::atomic<bool> waiting{false};
    std::thread writer([&] {
      while (!waiting.load()) std::this_thread::yield();
      f.Write(Telegram(id));
    });
    const auto arrived = [&] {
      waiting.store(true);
      return f.sink.Seen(id) > 0;
    };
    EXPECT_EQ(CReaderTurn::Waiting(f.turn).Until(arrived, Now() + 2000000), CReaderTurn::Result::kDone);
    writer.join();
  }
  EXPECT_LE(f.idle_passes.load() - passes_before, 2);
  // Once callers are done, a telegram nobody waits for goes to the receive thread.
  f.Write(Telegram(500));
  const int64_t until = Now() + 2000000;
  while (f.sink.Seen(500) == 0 && Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.sink.Seen(500), 1);
  // The peer's close ends the stream on whichever thread reads.
  shutdown(f.pair.fd[1], SHUT_WR);
  EXPECT_EQ(CReaderTurn::Waiting(f.turn).Until([] { return false; }, Now() + 2000000), CReaderTurn::Result::kClosed);
  EXPECT_TRUE(f.sink.Ended());
}

}  // namespace
}  // namespace korvane

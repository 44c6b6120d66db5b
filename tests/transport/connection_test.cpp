/*
 * Exercises CKorIPConnection against a FakeGateway listening on loopback: the handshake bytes on
 * the wire, how handshake and disconnect answers map to result codes, closes from either side,
 * cutting the received stream into telegrams, concurrent senders, teardown time and reuse of
 * socket descriptors. RecordingConnection subclasses the connection to log each state callback and
 * each received frame under a mutex. The connection's own threads deliver those callbacks, so
 * tests poll for them with WaitFor rather than expecting them on return from a call. Each test
 * builds its own gateway, whose sessions are looked up by index in the order they were accepted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_gateway.h"
#include "transport/KorIPConnection.h"

namespace korvane {
namespace {

using test::Bytes;
using test::FakeGateway;
using test::Hex;
using test::Millis;
using Clock = std::chrono::steady_clock;

// Whole milliseconds since the given point; duration_cast truncates, so 299.9 ms reads as 299.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A connection that records what it tells its owner.
class RecordingConnection : public CKorIPConnection {
 public:
  // Runs the disconnect handshake before the threads are stopped; a connection that is already
  // closed only has its threads stopped.
  ~RecordingConnection() override {
    if (GetState() == kStateConnected) Disconnect(1000);
    StopThreads();
  }

  // Both accessors return copies taken under the lock, so a test can inspect them while the
  // receive thread keeps appending.
  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<Bytes> Telegrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return telegrams_;
  }
  // Polls once a millisecond and checks the predicate before the deadline. A condition that turns
  // true at the last poll still counts, and the result is false only once the timeout has passed
  // with the predicate still false.
  bool WaitFor(const std::function<bool()>& done, Millis timeout = test::kDefaultWait) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(Millis(1));
    }
    return true;
  }

 protected:
  // Keeps every reported state in order: 1 when the connection comes up and 0 when it ends.
  void OnConnectionState(int connected) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(connected);
  }
  // The copy starts six bytes before the payload and ends one byte past it, so it holds
  // payload_size + 7 bytes and compares equal to a whole telegram built by MakeTelegram.
  void OnTelegram(const codec::View& t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The view's payload points into the received frame, 6 bytes after its start.
    telegrams_.emplace_back(t.payload - 6, t.payload + t.payload_size + 1);
  }

 private:
  // Guards both vectors, because the callbacks run on the connection's threads while the tests
  // read from their own.
  std::mutex mutex_;
  std::vector<int> states_;
  std::vector<Bytes> telegrams_;
};

// Passes an empty second argument and, unless told otherwise, kind 1; the result code is returned
// unchanged.
int ConnectTo(CKorIPConnection& c, const FakeGateway& gw, uint32_t timeout_ms = 2000, uint8_t kind = 1) {
  return c.Connect(kind, {}, gw.host(), gw.port(), timeout_ms);
}

TEST(Connection, ConnectHandshakeOnTheWire) {
  FakeGateway gw;
  ASSERT_TRUE(gw.ok()) << gw.error();
  RecordingConnection c;
  ASSERT_EQ(ConnectTo(c, gw), kTransportOk);
  EXPECT_EQ(c.GetState(), kStateConnected);
  EXPECT_EQ(c.States(), std::vector<int>{1});
  // The first session the gateway accepted belongs to this connection.
  auto s = gw.WaitForSession(0);
  ASSERT_NE(s, nullptr);
  test::ReceivedTelegram t;
  ASSERT_TRUE(s->WaitForCommand(0x0101, &t));
  // The handshake request for kind 1, byte for byte.
  EXPECT_EQ(Hex(t.raw), "05 00 01 01 01 00 01");
  EXPECT_EQ(ConnectTo(c, gw), kTransportNotAllowed);  // already connected: nothing changes
  // A refused second Connect must not open another socket.
  EXPECT_EQ(gw.session_count(), 1u);
  // An empty send on a live connection succeeds.
  EXPECT_EQ(c.Send(nullptr, 0, 100), kTransportOk);
}

TEST(Connection, DeviceKindEntersCommandCodes) {
  struct Case {
    uint8_t kind;
    uint16_t request;
  } cases[] = {{0x81, 0x0101}, {2, 0x0201}};
  for (const Case& k : cases) {
    FakeGateway gw;
    ASSERT_TRUE(gw.ok());
    // Only the expected request is answered, so a request with any other code would leave Connect
    // waiting until its timeout.
    gw.SetHandler([&](test::Session& s, const test::ReceivedTelegram& t) {
      if (t.command == k.request) s.SendTelegram(static_cast<uint16_t>((k.kind << 8) | 0x8001), 1, {0});
      return test::Action::kHandled;
    });
    RecordingConnection c;
    EXPECT_EQ(ConnectTo(c, gw, 2000, k.kind), kTransportOk) << int(k.kind);
  }
}

TEST(Connection, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(test::Session&, const test::ReceivedTelegram&)> answer;
    int expected;
  } cases[] = {
      {"refused with 1", [](test::Session& s, const test::ReceivedTelegram& t) { s.Reply(t, 1); }, kTransportRefused},
      {"refused with 5", [](test::Session& s, const test::ReceivedTelegram& t) { s.Reply(t, 5); }, kTransportNotConnected},
      {"no answer", [](test::Session&, const test::ReceivedTelegram&) {}, kTransportTimeout},
      {"confirmation without payload",
       [](test::Session& s, const test::ReceivedTelegram&) { s.SendTelegram(0x8101, 1, {}); }, kTransportTimeout},
      {"bad checksum",
       [](test::Session& s, const test::ReceivedTelegram&) { s.SendRaw(test::WithBadChecksum(test::MakeTelegram(0x8101, 1, {0}))); },
       kTransportTimeout},
  };
  // Status 1 maps to kTransportRefused and status 5 to kTransportNotConnected. No answer, an
  // answer without payload and one with a bad checksum all leave Connect to wait out its 300 ms
  // timeout.
  for (const Case& k : cases) {
    FakeGateway gw;
    ASSERT_TRUE(gw.ok());
    gw.SetHandler([&](test::Session& s, const test::ReceivedTelegram& t) {
      if (t.command == 0x0101) k.answer(s, t);
      return test::Action::kHandled;
    });
    RecordingConnection c;
    const auto start = Clock::now();
    EXPECT_EQ(ConnectTo(c, gw, 300), k.expected) << k.name;
    if (k.expected == kTransportTimeout) {
      // The lower bound of 295 rather than 300 allows for whole-millisecond truncation; the loose
      // upper bound catches a wait that ignores the given timeout.
      EXPECT_GE(ElapsedMs(start), 295) << k.name;
      EXPECT_LT(ElapsedMs(start), 3000) << k.name;
    }
    EXPECT_EQ(c.GetState(), kStateClosed) << k.name;
    EXPECT_EQ(c.States(), std::vector<int>{0}) << k.name;  // a close without a preceding 1
    auto s = gw.WaitForSession(0);
    ASSERT_NE(s, nullptr);
    // Whatever the cause, a failed handshake must close the socket.
    EXPECT_TRUE(s->WaitForPeerClose()) << k.name;
  }
}

TEST(Connection, UnreachableTargetsAnswerAtOnce) {
  RecordingConnection c;
  auto start = Clock::now();
  // A name the resolver refuses without asking a name server: no traffic leaves loopback.
  EXPECT_EQ(c.Connect(1, {}, "no such host", 5000, 5000), kTransportNotConnected);
  // The resolver failure comes back well inside the 5000 ms timeout.
  EXPECT_LT(ElapsedMs(start), 2000);

  uint16_t free_port;
  {
    FakeGateway probe;  // a port that was just free and is closed again
    ASSERT_TRUE(probe.ok());
    free_port = probe.port();
  }
  start = Clock::now();
  // Nothing listens on the port any more, so the connect is refused at once instead of timing out.
  EXPECT_EQ(c.Connect(1, {}, "127.0.0.1", free_port, 5000), kTransportNotConnected);
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_EQ(c.GetState(), kStateClosed);
}

TEST(Connection, IPv6Loopback) {
  if (!FakeGateway::IPv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this machine";
  FakeGateway gw(test::Family::kIPv6);
  ASSERT_TRUE(gw.ok()) << gw.error();
  RecordingConnection c;
  EXPECT_EQ(ConnectTo(c, gw), kTransportOk);
  EXPECT_EQ(c.Disconnect(1000), kTransportOk);
}

TEST(Connection, GatewayClosesSocket) {
  FakeGateway gw;
  ASSERT_TRUE(gw.ok());
  RecordingConnection c;
  ASSERT_EQ(ConnectTo(c, gw), kTransportOk);
  // The connection must notice a close from the gateway's side without any call from the test.
  gw.WaitForSession(0)->Close();
  ASSERT_TRUE(c.WaitFor([&] { return c.GetState() == kStateClosed; }));
  // 1 on connect, then 0 when the close is noticed.
  EXPECT_EQ(c.States(), (std::vector<int>{1, 0}));
  EXPECT_EQ(c.Send(Bytes{1, 2}.data(), 2, 100), kTransportNotConnected);
}

TEST(Connection, GatewayDisconnectRequestIsConfirmedThenClosed) {
  FakeGateway gw;
  ASSERT_TRUE(gw.ok());
  RecordingConnection c;
  ASSERT_EQ(ConnectTo(c, gw), kTransportOk);
  auto s = gw.WaitForSession(0);
  s->SendDisconnectRequest(0x1234);
  test::ReceivedTelegram t;
  // The confirmation echoes the request's id 0x1234 and carries a single zero byte, 8 bytes in
  // all; the socket is closed only after it is sent.
  ASSERT_TRUE(s->WaitForCommand(0x8102, &t));
  EXPECT_EQ(Hex(t.raw), Hex(test::MakeTelegram(0x8102, 0x1234, {0})));
  EXPECT_EQ(t.raw.size(), 8u);
  EXPECT_TRUE(s->WaitForPeerClose());
  EXPECT_TRUE(c.WaitFor([&] { return c.GetState() == kStateClosed; }));
}

TEST(Connection, DisconnectResults) {
  for (uint8_t status : {uint8_t{0}, uint8_t{5}}) {
    FakeGateway gw;
    ASSERT_TRUE(gw.ok());
    gw.SetHandler([&](test::Session& s, const test::ReceivedTelegram& t) {
      if (t.command == 0x0102) {
        s.Reply(t, status);
        return test::Action::kHandled;
      }
      // Other commands, the handshake among them, get the gateway's default answer.
      return test::Action::kDefault;
    });
    RecordingConnection c;
    ASSERT_EQ(ConnectTo(c, gw), kTransportOk);
    // A nonzero status in the disconnect confirmation is reported as kTransportSocketError, but
    // the connection is closed either way.
    EXPECT_EQ(c.Disconnect(1000), status == 0 ? kTransportOk : kTransportSocketError);
    EXPECT_EQ(c.GetState(), kStateClosed);
    test::ReceivedTelegram t;
    ASSERT_TRUE(gw.WaitForSession(0)->WaitForCommand(0x0102, &t));
    // The disconnect request is the same bytes whichever status comes back.
    EXPECT_EQ(Hex(t.raw), "05 00 02 01 00 00 03");
    // Once the connection is closed, a further Disconnect is refused.
    EXPECT_EQ(c.Disconnect(1000), kTransportNotAllowed);
  }
}

TEST(Connection, StreamCuttingOverTheSocket) {
  FakeGateway gw;
  ASSERT_TRUE(gw.ok());
  RecordingConnection c;
  ASSERT_EQ(ConnectTo(c, gw), kTransportOk);
  auto s = gw.WaitForSession(0);
  const Bytes a = test::MakeTelegram(0x8110, 5, {0, 1, 2});
  const Bytes b = test::MakeTelegram(0x8111, 6, {0});
  Bytes big(65537, 0x33);  // length field 0xFFFF
  // Little-endian 0xFFFF, so the frame is 2 + 65535 = 65537 bytes.
  big[0] = 0xFF;
  big[1] = 0xFF;
  s->SendRaw(test::Join({a, b}));
  // Cut into pieces at offsets 2 and 5.
  s->SendSplit(a, {2, 5});
  s->SendSplit(test::Join({b, a}), {b.size() + 1});  // block ends with one byte of a length field
  // Length fields 0 and 1 give a 2-byte frame {00 00} and a 3-byte frame {01 00 7F}.
  s->SendRaw(Bytes{0x00, 0x00, 0x01, 0x00, 0x7F});
  s->SendRaw(big);
  s->SendRaw(b);
  // Frames shorter than a telegram (the 2- and 3-byte ones) are cut off and dropped.
  ASSERT_TRUE(c.WaitFor([&] { return c.Telegrams().size() >= 7; }));
  const std::vector<Bytes> got = c.Telegrams();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(got[2], a);
  EXPECT_EQ(got[3], b);
  EXPECT_EQ(got[4], a);
  EXPECT_EQ(got[5].size(), 65537u);
  EXPECT_EQ(got[6], b);
  // Dropping the short frames does not end the connection.
  EXPECT_EQ(c.GetState(), kStateConnected);
}

TEST(Connection, ConcurrentSendersKeepTelegramsWhole) {
  FakeGateway gw;
  ASSERT_TRUE(gw.ok());
  // The handshake and disconnect get default answers; the data telegrams go unanswered.
  gw.SetHandler([](test::Session&, const test::ReceivedTelegram& t) {
    return t.command == 0x0101 || t.command == 0x0102 ? test::Action::kDefault : test::Action::kHandled;
  });
  RecordingConnection c;
  ASSERT_EQ(ConnectTo(c, gw), kTransportOk);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&c, i] {
      const Bytes payload(3000, static_cast<uint8_t>(i));
      const Bytes telegram = test::MakeTelegram(0x0111, static_cast<uint16_t>(i), payload);
      // Four threads each send 50 telegrams with 3000-byte payloads, so 4 × 50 = 200 in all.
      for (int n = 0; n < 50; ++n) EXPECT_EQ(c.Send(telegram.data(), telegram.size(), 2000), kTransportOk);
    });
  }
  for (auto& t : threads) t.join();
  auto s = gw.WaitForSession(0);
  // One handshake request plus 200 sends. A telegram interleaved with another would fail its
  // checksum.
  ASSERT_TRUE(s->WaitForTelegramCount(1 + 200));
  for (const auto& t : s->telegrams()) EXPECT_TRUE(t.checksum_ok) << t.Describe();
}

TEST(Connection, DestroyingConnectedConnectionIsPrompt) {
  FakeGateway gw;
  ASSERT_TRUE(gw.ok());
  std::vector<long> micros;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<RecordingConnection>();
    ASSERT_EQ(ConnectTo(*c, gw), kTransportOk);
    const auto start = Clock::now();
    c.reset();  // disconnect handshake, then the threads stop
    micros.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  }
  // After sorting, index 10 of 20 is the median, the upper of the two middle values.
  std::sort(micros.begin(), micros.end());
  // Well below the receive loop's one-second poll: the threads are woken, not waited out.
  EXPECT_LT(micros[micros.size() / 2], 200000);
  // Even the slowest of the 20 teardowns must finish under 900 ms.
  EXPECT_LT(micros.back(), 900000);
  std::printf("destroy connected connection: median %ld us, max %ld us\n", micros[micros.size() / 2], micros.back());
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Connections opened and closed in a loop beside long-lived ones: descriptor numbers get
// reused, and no telegram may ever reach a connection other than the one it was sent to.
TEST(Connection, ReusedDescriptorsNeverCrossTelegrams) {
  FakeGateway gw;
  ASSERT_TRUE(gw.ok());
  RecordingConnection a, b;
  ASSERT_EQ(ConnectTo(a, gw), kTransportOk);
  auto session_a = gw.WaitForSession(0);
  ASSERT_EQ(ConnectTo(b, gw), kTransportOk);
  // Sessions are numbered in accept order: a is 0 and b is 1, so the churned connections start at
  // index 2.
  auto session_b = gw.WaitForSession(1);
  ASSERT_NE(session_a, nullptr);
  ASSERT_NE(session_b, nullptr);

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    // n is a uint16_t id and wraps after 65535.
    for (uint16_t n = 0; !stop.load(); ++n) {
      // The second payload byte marks which connection a telegram belongs to.
      session_a->SendTelegram(0x8110, n, {0, 0xAA});
      session_b->SendTelegram(0x8110, n, {0, 0xBB});
      std::this_thread::sleep_for(Millis(1));
    }
  });
  int churned = 0;
  // Closed connections stay around for a while, as handles an application has not yet
  // released do, while new ones are opened.
  std::vector<std::unique_ptr<RecordingConnection>> closed;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<RecordingConnection>();
    if (ConnectTo(*c, gw) == kTransportOk) ++churned;
    // Null when the connect failed; such a round then sends nothing and closes nothing from the
    // gateway.
    auto s = gw.WaitForSession(2 + static_cast<std::size_t>(i));
    if (s != nullptr) s->SendTelegram(0x8110, 1, {0, 0xCC});
    // Even rounds are ended by the client, odd rounds by the gateway.
    if (i % 2 == 0) {
      c->Disconnect(1000);
    } else if (s != nullptr) {
      s->Close();  // the gateway ends this one
    }
    closed.push_back(std::move(c));
    // Keeps only the 8 most recently opened connections alive and destroys the older ones.
    if (closed.size() > 8) closed.erase(closed.begin());
  }
  closed.clear();
  stop = true;
  feeder.join();
  EXPECT_EQ(churned, 60);
  const auto only = [](const std::vector<Bytes>& got, uint8_t marker) {
    for (const Bytes& t : got)
      if (t.size() < 8 || t[7] != marker) return false;
    return !got.empty();
  };
  EXPECT_TRUE(only(a.Telegrams(), 0xAA));
  EXPECT_TRUE(only(b.Telegrams(), 0xBB));
  // Churning the other connections must not close the long-lived pair.
  EXPECT_EQ(a.GetState(), kStateConnected);
  EXPECT_EQ(b.GetState(), kStateConnected);
}

}  // namespace
}  // namespace korvane

// A randomized hostile gateway, driven by a seed. At random moments it delays, drops or
// damages confirmations, sends unasked ones, keep-alive requests with random intervals (0
// included) and payload lengths, its own disconnect and connect requests, splits telegrams or
// joins several in one write, falls silent, and closes or resets the connection. Meanwhile
// callers use their own handles, several threads share one handle whose owner closes and
// reopens it under them, and a handle is closed from one thread (or two at once) while another
// calls on it.
//
// The run is cut into rounds, each with a fresh gateway. Checked: every call ends within the
// waits it is entitled to plus kSlackMs (on the shared handle counted from the request's
// arrival at the gateway), returns a code of the library's result table (an I2C read that
// succeeds carries its own request's data), no library thread turns while every caller is
// idle, and once every handle is closed and the gateway is gone, the process holds as many
// threads and descriptors as before the run.
//
// The regular run uses a fixed seed for a few seconds plus the seeds of kSeedRuns.
// scripts/stress.sh [SECONDS] [SEED] runs it longer: KORVANE_STRESS_SECONDS and
// KORVANE_STRESS_SEED. A failure prints the seed and the command that replays it.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KorvaneI2C.h"
#include "indexed_gateway.h"
#include "proc_stats.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_STRESS_SANITIZED 1
#endif
#endif
#if !defined(KORVANE_STRESS_SANITIZED) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define KORVANE_STRESS_SANITIZED 1
#endif

namespace korvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// What a call may take beyond the waits it is entitled to. Every wait of the library ends at
// its deadline; the rest is the wake-up of the waiting thread and of the threads it depends
// on (the gateway's, a closing handle's), with some 25 threads of this process and other jobs
// on few cores. The time the calling thread itself stood ready without a CPU is not counted;
// the others' is, and makes up the overruns seen here (up to about 130 ms in minutes-long
// runs, 160 ms under a sanitizer, which slows every thread). A wait that does not end at its
// deadline overruns by its whole length: the supervision's fixed disconnect wait was 1 s.
#ifdef KORVANE_STRESS_SANITIZED
constexpr int64_t kSlackMs = 300;
#else
constexpr int64_t kSlackMs = 200;
#endif

constexpr uint64_t kDefaultSeed = 20261212;
constexpr double kDefaultSeconds = 3.0;
constexpr int64_t kRoundMs = 1500;
// While every caller is idle, the process may use at most this share of one CPU (timer
// ticks of the keep-alive supervision and late telegrams of the gateway).
constexpr double kIdleCpuShare = 0.10;
constexpr int64_t kIdleWindowMs = 400;

// Time-outs of the opened devices; 0 allows no waiting at all.
constexpr int kTimeouts[] = {0, 20, 60, 150, 300};
constexpr int kSharedCallers = 3;
constexpr int kOwnHandleWorkers = 3;

// Gateway error statuses: each gives a result code of the table (0x120, 0x121, 0x125, 0x102
// is read as 0x2, 0x1FF as 0xFF).
constexpr uint8_t kErrorStatuses[] = {0x20, 0x21, 0x25, 0x02, 0xFF};

// How long the calling thread has stood ready to run without a CPU, in microseconds (0 where
// the kernel does not say).
int64_t QueuedMicros() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (f == nullptr) return 0;
  unsigned long long running_ns = 0;
  unsigned long long waiting_ns = 0;
  const int n = std::fscanf(f, "%llu %llu", &running_ns, &waiting_ns);
  std::fclose(f);
  return n == 2 ? static_cast<int64_t>(waiting_ns / 1000) : 0;
}

int64_t MicrosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

uint64_t Mix(uint64_t x) {  // splitmix64
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(Mix(seed)) {}
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : engine_() % n; }
  int Range(int lo, int hi) { return lo + static_cast<int>(Below(static_cast<uint64_t>(hi - lo + 1))); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_) < p; }
  uint8_t Byte() { return static_cast<uint8_t>(engine_()); }
  Bytes Fill(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = Byte();
    return b;
  }
  // Index of a weight, chosen in proportion to it.
  template <std::size_t N>
  std::size_t Pick(const int (&weights)[N]) {
    int total = 0;
    for (int w : weights) total += w;
    int r = static_cast<int>(Below(static_cast<uint64_t>(total)));
    for (std::size_t i = 0; i < N; ++i) {
      if (r < weights[i]) return i;
      r -= weights[i];
    }
    return N - 1;
  }
  template <class T, std::size_t N>
  T Of(const T (&values)[N]) {
    return values[Below(N)];
  }

 private:
  std::mt19937_64 engine_;
};

uint16_t LE16(const Bytes& b, std::size_t at) {
  return b.size() >= at + 2 ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

// The callers on the shared handle write data that starts with a tag, so that the gateway can
// say when each request arrived: what a call took from then on is its own, before that it
// waited for the other sharers.
constexpr uint8_t kTagMark[] = {0xA5, 0x5A};
constexpr uint16_t kCmdWrite = 0x0111;

Bytes TaggedData(uint32_t tag, std::size_t tail, Rng& rng) {
  Bytes data = {kTagMark[0], kTagMark[1], static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 24)};
  const Bytes rest = rng.Fill(tail);
  data.insert(data.end(), rest.begin(), rest.end());
  return data;
}

// What the gateway answers an I2C read of length bytes from slave: the caller checks it, so a
// confirmation handed to the wrong request shows.
uint8_t ReadDataByte(uint16_t slave, uint16_t length, std::size_t i) {
  return static_cast<uint8_t>(slave * 7 + length * 3 + i * 13 + 1);
}

// ---------------------------------------------------------------------------------------------
// The gateway

enum Act {
  kAnswer, kErrorStatus, kDelay, kDrop, kBadChecksum, kOtherCommand, kReplyBitOff, kNoPayload,
  kStraysFirst, kKeepAliveFirst, kOwnDisconnect, kSplit, kJoined, kLengthOff, kCloseMidway,
  kClose, kReset, kFallSilent, kActCount
};
constexpr const char* kActNames[kActCount] = {
    "answered", "error status", "delayed", "dropped", "bad checksum", "other command", "reply bit off",
    "no payload", "strays first", "keep-alive first", "own disconnect", "split", "joined", "length off",
    "closed midway", "closed", "reset", "fell silent"};

enum Unasked { kUKeepAlive, kUStray, kUDisconnect, kUConnect, kUShortFrame, kUClose, kUReset, kUnaskedCount };
constexpr const char* kUnaskedNames[kUnaskedCount] = {"keep-alive", "stray confirmation", "disconnect request",
                                                     "connect request", "short frame", "close", "reset"};

struct ActCounts {
  std::atomic<long> acts[kActCount] = {};
  std::atomic<long> unasked[kUnaskedCount] = {};
  std::atomic<long> keepalive_zero{0};
  std::atomic<long> keepalive_odd_length{0};
};

class HostileGateway {
 public:
  HostileGateway(uint64_t seed, ActCounts* counts) : seed_(seed), counts_(counts) {
    if (g_.index >= 0) g_.gw->SetHandler([this](Session& s, const ReceivedTelegram& t) { return Answer(s, t); });
  }

  int index() const { return g_.index; }

  // When the tagged write request arrived; false when it has not (yet).
  bool ArrivalOf(uint32_t tag, SteadyTime* at) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = arrivals_.find(tag);
    if (it == arrivals_.end()) return false;
    *at = it->second;
    return true;
  }

  // One act the gateway starts on its own, on a random open session.
  void ActUnasked(Rng& rng) {
    std::vector<std::shared_ptr<Session>> open;
    for (auto& s : g_.gw->sessions()) {
      if (!s->closed() && !s->peer_closed()) open.push_back(s);
    }
    if (open.empty()) return;
    Session& s = *open[rng.Below(open.size())];
    static constexpr int kWeights[kUnaskedCount] = {40, 25, 6, 6, 7, 4, 3};
    const auto what = static_cast<Unasked>(rng.Pick(kWeights));
    counts_->unasked[what].fetch_add(1);
    switch (what) {
      case kUKeepAlive: SendKeepAlive(s, rng, rng.Chance(0.3)); break;
      case kUStray: s.SendRaw(Stray(rng)); break;
      case kUDisconnect: s.SendDisconnectRequest(static_cast<uint16_t>(rng.Below(65536))); break;
      case kUConnect: s.SendConnectRequest(static_cast<uint16_t>(rng.Below(65536))); break;
      case kUShortFrame: {
        // A frame of 2 to 6 bytes: length field 0 to 4.
        const std::size_t n = rng.Below(5);
        Bytes frame = {static_cast<uint8_t>(n), 0};
        const Bytes rest = rng.Fill(n);
        frame.insert(frame.end(), rest.begin(), rest.end());
        s.SendRaw(frame);
        break;
      }
      case kUClose: s.Close(); break;
      case kUReset: s.Reset(); break;
      default: break;
    }
  }

 private:
  // What the gateway keeps per session; only that session's reader thread uses it.
  struct SessionState {
    Rng rng;
    SteadyTime silent_until{};
  };

  SessionState& StateOf(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(index);
    if (it == sessions_.end()) it = sessions_.emplace(index, SessionState{Rng(seed_ * 1000003 + index), {}}).first;
    return it->second;
  }

  // A keep-alive request: interval 0 (switch off), a few ms, or up to 2 s; sometimes with a
  // payload of another length than 4.
  Bytes KeepAliveRequest(Rng& rng) {
    static constexpr int kWeights[] = {25, 20, 30, 25};
    uint32_t interval = 0;
    switch (rng.Pick(kWeights)) {
      case 0: interval = 0; break;
      case 1: interval = static_cast<uint32_t>(rng.Range(1, 20)); break;
      case 2: interval = static_cast<uint32_t>(rng.Range(21, 200)); break;
      default: interval = static_cast<uint32_t>(rng.Range(201, 2000)); break;
    }
    Bytes payload = {static_cast<uint8_t>(interval), static_cast<uint8_t>(interval >> 8),
                     static_cast<uint8_t>(interval >> 16), static_cast<uint8_t>(interval >> 24)};
    if (rng.Chance(0.15)) {
      const uint64_t n = rng.Below(7);
      payload.resize(n < 4 ? n : n + 1, rng.Byte());
      counts_->keepalive_odd_length.fetch_add(1);
    } else if (interval == 0) {
      counts_->keepalive_zero.fetch_add(1);
    }
    return MakeTelegram(kCmdKeepAlive, static_cast<uint16_t>(rng.Below(65536)), payload);
  }

  void SendKeepAlive(Session& s, Rng& rng, bool split) {
    const Bytes t = KeepAliveRequest(rng);
    if (split) {
      s.SendSplit(t, {rng.Below(t.size())}, Millis(rng.Range(0, 3)));
    } else {
      s.SendRaw(t);
    }
  }

  // A confirmation nobody asked for: an I2C command or one of the connection's own, random
  // payload. Its id is 0x8000 or more: the library counts ids up from 2 on every connection and
  // none lives that long here, so a stray never answers a request by chance.
  static Bytes Stray(Rng& rng) {
    static constexpr uint16_t kCommands[] = {0x8110, 0x8111, 0x8140, 0x8101, 0x8102, 0x810D, 0x8177};
    return MakeTelegram(rng.Of(kCommands), static_cast<uint16_t>(0x8000 | rng.Below(0x8000)),
                        rng.Fill(rng.Below(12) + 1));
  }

  static Bytes DataFor(const ReceivedTelegram& t) {
    if (t.command == 0x0110) {
      const uint16_t slave = LE16(t.payload, 0);
      const uint16_t length = LE16(t.payload, 2);
      Bytes data(length);
      for (std::size_t i = 0; i < length; ++i) data[i] = ReadDataByte(slave, length, i);
      return data;
    }
    // Enough for every other decoder: reply value, digital lines, information record, text.
    return Bytes(20, 0x41);
  }

  Action Answer(Session& s, const ReceivedTelegram& t) {
    if (t.is_reply()) return Action::kHandled;  // the library's answers to our requests
    if (t.command == kCmdWrite && t.payload.size() >= 8 && t.payload[2] == kTagMark[0] && t.payload[3] == kTagMark[1]) {
      const uint32_t tag = static_cast<uint32_t>(LE16(t.payload, 4) | (LE16(t.payload, 6) << 16));
      std::lock_guard<std::mutex> lock(mutex_);
      arrivals_[tag] = t.received_at;
    }
    SessionState& state = StateOf(s.index());
    // A gateway that has fallen silent answers nothing, not even a disconnect request.
    if (Clock::now() < state.silent_until) return Action::kHandled;
    Rng& rng = state.rng;
    if (t.command != kCmdConnect && t.command != kCmdDisconnect && rng.Chance(0.01)) {
      counts_->acts[kFallSilent].fetch_add(1);
      state.silent_until = Clock::now() + Millis(rng.Range(50, 1500));
      return Action::kHandled;
    }
    switch (t.command) {
      case kCmdConnect: AnswerConnect(s, t, rng); break;
      case kCmdDisconnect: AnswerDisconnect(s, t, rng); break;
      default: AnswerRequest(s, t, rng); break;
    }
    return Action::kHandled;
  }

  void AnswerConnect(Session& s, const ReceivedTelegram& t, Rng& rng) {
    static constexpr int kWeights[] = {80, 4, 5, 3, 3, 3, 2};
    switch (rng.Pick(kWeights)) {
      case 0:
        s.Reply(t, 0);
        // The supervision switched on at once, sometimes.
        if (rng.Chance(0.25)) SendKeepAlive(s, rng, false);
        break;
      case 1: s.Reply(t, 1); break;  // no free connection
      case 2: s.ReplyLater(t, Millis(rng.Range(0, 400)), 0); break;
      case 3: break;
      case 4: s.SendRaw(WithBadChecksum(MakeReply(t, 0))); break;
      case 5: s.Close(); break;
      default: s.Reset(); break;
    }
  }

  void AnswerDisconnect(Session& s, const ReceivedTelegram& t, Rng& rng) {
    static constexpr int kWeights[] = {50, 10, 15, 10, 5, 5, 5};
    switch (rng.Pick(kWeights)) {
      case 0:
        s.Reply(t, 0);
        s.Close();
        break;
      case 1: break;  // silence
      case 2: {
        // A keep-alive request in the middle of the handshake, the confirmation later.
        s.SendRaw(KeepAliveRequest(rng));
        const Millis later(rng.Range(0, 200));
        s.ReplyLater(t, later, 0);
        s.CloseLater(later + Millis(1));
        break;
      }
      case 3: {
        const Millis later(rng.Range(0, 400));
        s.ReplyLater(t, later, 0);
        s.CloseLater(later + Millis(1));
        break;
      }
      case 4: s.Reset(); break;
      case 5: s.Reply(t, static_cast<uint8_t>(rng.Range(1, 255))); break;  // refused, stays open
      default: s.Close(); break;
    }
  }

  void AnswerRequest(Session& s, const ReceivedTelegram& t, Rng& rng) {
    // About two requests in three are answered at once, more or less well-formed.
    static constexpr int kWeights[kActCount] = {100, 5, 8, 4, 3, 2, 2, 2, 6, 7, 1, 6, 5, 1, 1, 1, 1, 0};
    const auto act = static_cast<Act>(rng.Pick(kWeights));
    counts_->acts[act].fetch_add(1);
    const Bytes reply = MakeReply(t, 0, DataFor(t));
    switch (act) {
      case kAnswer: s.SendRaw(reply); break;
      case kErrorStatus: s.Reply(t, rng.Of(kErrorStatuses), DataFor(t)); break;
      case kDelay: s.SendLater(reply, Millis(rng.Range(0, 400))); break;
      case kDrop: break;
      case kBadChecksum: s.SendRaw(WithBadChecksum(reply)); break;
      case kOtherCommand: s.SendRaw(MakeTelegram(static_cast<uint16_t>((t.command ^ 0x0F) | kReplyFlag), t.id, {0})); break;
      case kReplyBitOff: s.SendRaw(MakeTelegram(t.command, t.id, Bytes(reply.begin() + 6, reply.end() - 1))); break;
      case kNoPayload: s.SendRaw(MakeTelegram(t.command | kReplyFlag, t.id)); break;
      case kStraysFirst: {
        Bytes all;
        for (uint64_t i = rng.Below(6) + 1; i > 0; --i) {
          const Bytes stray = Stray(rng);
          all.insert(all.end(), stray.begin(), stray.end());
        }
        all.insert(all.end(), reply.begin(), reply.end());
        s.SendRaw(all);
        break;
      }
      case kKeepAliveFirst:
        SendKeepAlive(s, rng, rng.Chance(0.3));
        s.SendRaw(reply);
        break;
      case kOwnDisconnect:
        s.SendDisconnectRequest(static_cast<uint16_t>(rng.Below(65536)));
        if (rng.Chance(0.5)) s.SendRaw(reply);  // too late: the library has closed
        s.CloseLater(Millis(rng.Range(0, 100)));
        break;
      case kSplit: {
        std::vector<std::size_t> cuts;
        for (uint64_t i = rng.Below(3) + 1; i > 0; --i) cuts.push_back(rng.Below(reply.size()));
        std::sort(cuts.begin(), cuts.end());
        s.SendSplit(reply, cuts, Millis(rng.Range(0, 3)));
        break;
      }
      case kJoined: s.SendRaw(Join({KeepAliveRequest(rng), Stray(rng), reply, reply})); break;
      case kLengthOff: {
        // The framing trusts the length field: the stream is out of step from here on.
        Bytes bad = reply;
        bad[0] = static_cast<uint8_t>(bad[0] + rng.Range(1, 5));
        s.SendRaw(bad);
        break;
      }
      case kCloseMidway:
        s.SendRaw(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(rng.Below(reply.size()))));
        s.Close();
        break;
      case kClose: s.Close(); break;
      case kReset: s.Reset(); break;
      default: break;
    }
  }

  const uint64_t seed_;
  ActCounts* const counts_;
  std::mutex mutex_;
  std::map<std::size_t, SessionState> sessions_;
  std::map<uint32_t, SteadyTime> arrivals_;
  // Last, so that its sessions' threads, which run the handler, stop before the rest goes.
  IndexedGateway g_;
};

// ---------------------------------------------------------------------------------------------
// Bookkeeping of the calls

enum class Caller { kOwn, kShared, kRacer };
const char* CallerName(Caller caller) {
  switch (caller) {
    case Caller::kOwn: return "own handle";
    case Caller::kShared: return "shared handle";
    default: return "handle closed by another thread";
  }
}

// Tallied for calls that return no result code.
constexpr int kNoCode = -1;

class Stats {
 public:
  // budget_ms: the waits the call is entitled to; the call may take kSlackMs more, besides
  // queued_us, the time its thread waited for a CPU.
  void Record(const char* op, Caller caller, int rc, int64_t took_us, int64_t queued_us, int64_t budget_ms,
              const std::string& problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    if (rc != kNoCode) ++codes_[rc];
    ++op_calls_[op];
    max_queued_us_ = std::max(max_queued_us_, queued_us);
    const int64_t overrun_us = took_us - queued_us - budget_ms * 1000;
    for (std::size_t i = 0; i < std::size(kOverrunSteps); ++i) {
      if (overrun_us > kOverrunSteps[i] * 1000) ++over_step_[i];
    }
    if (overrun_us > kNotableOverrunMs * 1000) ++notable_[std::string(op) + " (" + CallerName(caller) + ")"];
    if (overrun_us > max_overrun_us_) {
      max_overrun_us_ = overrun_us;
      worst_ = Describe(op, caller, rc, took_us, queued_us, budget_ms);
    }
    std::string why = problem;
    if (why.empty() && overrun_us > kSlackMs * 1000) why = "took too long";
    if (!why.empty()) {
      ++violations_;
      if (examples_.size() < 8) examples_.push_back(why + ": " + Describe(op, caller, rc, took_us, queued_us, budget_ms));
    }
  }

  void Note(const std::string& problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++violations_;
    if (examples_.size() < 8) examples_.push_back(problem);
  }

  long calls() const { std::lock_guard<std::mutex> lock(mutex_); return calls_; }
  long violations() const { std::lock_guard<std::mutex> lock(mutex_); return violations_; }

  std::string Summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    out << calls_ << " calls; max overrun " << static_cast<double>(max_overrun_us_) / 1000.0 << " ms (" << worst_
        << "); longest time a caller waited for a CPU during one call " << static_cast<double>(max_queued_us_) / 1000.0
        << " ms\n  codes:";
    for (const auto& [code, n] : codes_) out << " 0x" << std::hex << code << std::dec << "=" << n;
    out << "\n  calls:";
    for (const auto& [op, n] : op_calls_) out << " " << op << "=" << n;
    out << "\n  calls beyond their waits by more than";
    for (std::size_t i = 0; i < std::size(kOverrunSteps); ++i) out << " " << kOverrunSteps[i] << " ms: " << over_step_[i] << ";";
    if (!notable_.empty()) {
      out << "\n  beyond " << kNotableOverrunMs << " ms:";
      for (const auto& [what, n] : notable_) out << " " << what << " " << n << ";";
    }
    return out.str();
  }

  std::string Examples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& e : examples_) all += "\n  " + e;
    return all;
  }

 private:
  static std::string Describe(const char* op, Caller caller, int rc, int64_t took_us, int64_t queued_us,
                              int64_t budget_ms) {
    char code[24] = "its text";
    if (rc != kNoCode) std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(rc));
    char text[240];
    std::snprintf(text, sizeof text, "%s (%s) returned %s after %.1f ms (%.1f ms of it without a CPU), entitled to %lld ms",
                  op, CallerName(caller), code, static_cast<double>(took_us) / 1000.0,
                  static_cast<double>(queued_us) / 1000.0, static_cast<long long>(budget_ms));
    return text;
  }

  static constexpr int64_t kOverrunSteps[] = {10, 25, 50, 100, 200};
  static constexpr int64_t kNotableOverrunMs = 50;

  mutable std::mutex mutex_;
  long over_step_[std::size(kOverrunSteps)] = {};
  long calls_ = 0;
  long violations_ = 0;
  int64_t max_overrun_us_ = INT64_MIN;
  int64_t max_queued_us_ = 0;
  std::string worst_;
  std::map<int, long> codes_;
  std::map<std::string, long> op_calls_;
  std::map<std::string, long> notable_;  // calls beyond kNotableOverrunMs, by operation and caller
  std::vector<std::string> examples_;
};

bool InResultTable(int rc) {
  char text[128];
  I2CErrorMessage(rc, text, sizeof text);
  return std::strncmp(text, "Unknown error code", 18) != 0;
}

// The codes a call may return here. Invalid handle only where another thread closes the
// handle; argument errors never, since every call passes usable arguments.
std::string CheckCode(int rc, Caller caller, bool is_open) {
  if (!InResultTable(rc)) return "a code outside the result table";
  if (rc == KORVANE_INVALID_PARAMETER || rc == KORVANE_INVALID_DEVICE_TYPE || rc == KORVANE_NOT_INITIALIZED)
    return "an argument or state error for a valid call";
  if (rc == KORVANE_INVALID_HANDLE && (caller == Caller::kOwn || is_open))
    return "invalid handle for a handle nobody else closes";
  if (rc == KORVANE_CONNECTION_REFUSED && !is_open) return "connection refused outside an open";
  return {};
}

// One random operation on a handle: returns its result code (DeviceStatus: its text length
// + 1, which is no code) and says what is wrong with the data it brought.
struct Op {
  const char* name;
  std::function<int(int handle, Rng& rng, std::string* problem)> run;
  bool returns_code = true;
};

const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"I2CRead",
       [](int h, Rng& rng, std::string* problem) {
         const int slave = rng.Range(0, 127);
         const int length = rng.Chance(0.1) ? rng.Range(65, 2000) : rng.Range(0, 64);
         std::vector<uint8_t> buffer(static_cast<std::size_t>(length) + 1, 0xEE);
         const int rc = I2CRead(h, slave, buffer.data(), length);
         if (rc == KORVANE_OK) {
           for (int i = 0; i < length; ++i) {
             if (buffer[static_cast<std::size_t>(i)] != ReadDataByte(static_cast<uint16_t>(slave), static_cast<uint16_t>(length), static_cast<std::size_t>(i))) {
               *problem = "read data of another request";
               break;
             }
           }
         }
         if (buffer.back() != 0xEE) *problem = "written beyond the buffer";
         return rc;
       }},
      {"I2CWrite",
       [](int h, Rng& rng, std::string*) {
         const Bytes data = rng.Fill(rng.Chance(0.05) ? rng.Below(8000) : rng.Below(64));
         int reply = 0;
         return I2CWrite(h, rng.Range(0, 127), data.data(), static_cast<int>(data.size()), &reply);
       }},
      {"I2CReadEEProm",
       [](int h, Rng& rng, std::string*) {
         uint8_t buffer[32];
         return I2CReadEEProm(h, 0, static_cast<unsigned>(rng.Below(4096)), buffer, rng.Range(1, 32), 0);
       }},
      {"I2CWriteEEProm",
       [](int h, Rng& rng, std::string*) {
         const Bytes data = rng.Fill(rng.Below(32) + 1);
         return I2CWriteEEProm(h, 0, static_cast<unsigned>(rng.Below(4096)), data.data(), static_cast<int>(data.size()), 0);
       }},
      {"I2CReadDigital",
       [](int h, Rng&, std::string*) {
         int a = 0;
         int b = 0;
         return I2CReadDigital(h, &a, &b);
       }},
      {"I2CWriteDigital", [](int h, Rng& rng, std::string*) { return I2CWriteDigital(h, static_cast<int>(rng.Below(256))); }},
      {"DeviceInfo",
       [](int h, Rng&, std::string*) {
         unsigned char record[KORVANE_DEVICE_INFO_SIZE];
         return DeviceInfo(h, record);
       }},
      {"DeviceStatus",
       [](int h, Rng&, std::string* problem) {
         char text[64];
         const int n = DeviceStatus(h, text, sizeof text);
         if (n < 1 || n > static_cast<int>(sizeof text)) *problem = "status text length out of range";
         return n;
       },
       false},
      {"I2CSequence",
       [](int h, Rng& rng, std::string*) {
         const Bytes sequence = rng.Fill(rng.Below(16) + 1);
         uint8_t result[16];
         int count = 0;
         int reply = 0;
         return I2CSequence(h, sequence.data(), static_cast<int>(sequence.size()), result, sizeof result, &count, &reply);
       }},
      {"I2CReset", [](int h, Rng&, std::string*) { return I2CReset(h); }},
      {"I2CRAW",
       [](int h, Rng& rng, std::string*) {
         char byte = 0;
         switch (rng.Below(4)) {
           case 0: return I2CRAWStart(h);
           case 1: return I2CRAWSend(h, rng.Range(0, 255), rng.Range(0, 255));
           case 2: return I2CRAWGet(h, rng.Range(0, 1), &byte);
           default: return I2CRAWStop(h);
         }
       }},
  };
  return ops;
}

// Workers run until the round ends, then park with their handles open (for the idle check)
// until they are released to close them.
class Phase {
 public:
  bool running() const { return running_.load(); }
  void Stop() { running_.store(false); }
  void Park() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++parked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool WaitParked(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return parked_ >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // A pause that the end of the round cuts short.
  void Sleep(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !running_.load(); });
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

 private:
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  int parked_ = 0;
  bool released_ = false;
};

int64_t CpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// ---------------------------------------------------------------------------------------------
// One round: a fresh gateway, every kind of caller, then the idle check and the close.

struct RunTotals {
  Stats stats;
  ActCounts acts;
  long opens = 0;
  long failed_opens = 0;
  double max_idle_share = 0;
  long shared_sent = 0;
  int64_t max_share_wait_us = 0;
  int max_overtaken = 0;
  int peak_threads = 0;
  int peak_descriptors = 0;
};

class Round {
 public:
  Round(uint64_t seed, int64_t run_ms, RunTotals* totals)
      : seed_(seed), run_ms_(run_ms), totals_(totals), gateway_(seed, &totals->acts) {}

  int index() const { return gateway_.index(); }

  void Run() {
    std::vector<std::thread> threads;
    for (int i = 0; i < kOwnHandleWorkers; ++i) threads.emplace_back([this, i] { OwnHandleWorker(i); });
    threads.emplace_back([this] { SharedOwner(); });
    for (int i = 0; i < kSharedCallers; ++i) threads.emplace_back([this, i] { SharedCaller(i); });
    threads.emplace_back([this] { RacingCloser(); });
    threads.emplace_back([this] { RacingCaller(); });
    const int parties = static_cast<int>(threads.size());
    std::thread chaos([this] {
      Rng rng(seed_ ^ 0xC4A05);
      while (phase_.running()) {
        gateway_.ActUnasked(rng);
        phase_.Sleep(rng.Range(0, 30));
      }
    });

    phase_.Sleep(run_ms_);
    totals_->peak_threads = std::max(totals_->peak_threads, Threads());
    totals_->peak_descriptors = std::max(totals_->peak_descriptors, OpenDescriptors());
    phase_.Stop();
    phase_.Wake();
    chaos.join();
    // A call takes at most three time-outs (a failed open) plus the slack.
    if (!phase_.WaitParked(parties, std::chrono::milliseconds(20000))) {
      std::fprintf(stderr, "stress: a call has not returned 20 s after the round ended (seed %llu)\n%s\n",
                   static_cast<unsigned long long>(seed_), totals_->stats.Summary().c_str());
      std::abort();  // a hung call cannot be joined; the seed above replays it
    }
    IdleCheck();
    SharedOrder();
    phase_.Release();
    for (auto& t : threads) t.join();
  }

 private:
  // With every caller parked and the gateway's own acts stopped, the library's threads have
  // nothing to do but wait: the process CPU over a window shows any that turns.
  // A burst (a late telegram, a supervision tick) may fill one window; a thread that turns
  // fills the next one too.
  void IdleCheck() {
    double share = 1.0;
    for (int window = 0; window < 2 && share > kIdleCpuShare; ++window) {
      const auto start = Clock::now();
      const int64_t cpu_start = CpuMicros();
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWindowMs));
      share = static_cast<double>(CpuMicros() - cpu_start) / static_cast<double>(MicrosSince(start));
    }
    totals_->max_idle_share = std::max(totals_->max_idle_share, share);
    if (share > kIdleCpuShare) {
      char text[120];
      std::snprintf(text, sizeof text, "%.0f %% of a CPU used while every caller was idle", share * 100);
      totals_->stats.Note(text);
    }
  }

  int Timeout(Rng& rng) { return rng.Chance(0.03) ? 0 : kTimeouts[1 + rng.Below(std::size(kTimeouts) - 1)]; }

  // Opens a device; -1 when the open failed. The open may wait for the connect handshake, the
  // bus configuration and, when that fails, the disconnect handshake.
  int Open(int timeout_ms, Caller caller) {
    int handle = 0;
    const auto start = Clock::now();
    const int64_t queued = QueuedMicros();
    const int rc = I2COpenDeviceEx(&handle, 100, gateway_.index(), "127.0.0.1", timeout_ms);
    std::string problem = CheckCode(rc, caller, true);
    if (rc == KORVANE_OK && handle <= 0) problem = "open succeeded without a handle";
    if (rc != KORVANE_OK && handle != -1) problem = "failed open left a handle";
    totals_->stats.Record("I2COpenDeviceEx", caller, rc, MicrosSince(start), QueuedMicros() - queued, 3 * int64_t{timeout_ms},
                          problem);
    std::lock_guard<std::mutex> lock(count_mutex_);
    ++totals_->opens;
    if (rc != KORVANE_OK) ++totals_->failed_opens;
    return rc == KORVANE_OK ? handle : -1;
  }

  int Close(int handle, int timeout_ms, Caller caller) {
    const auto start = Clock::now();
    const int64_t queued = QueuedMicros();
    const int rc = I2CCloseDevice(handle);
    std::string problem;
    if (rc != KORVANE_OK && !(caller == Caller::kRacer && rc == KORVANE_INVALID_HANDLE))
      problem = "close of an open handle failed";
    totals_->stats.Record("I2CCloseDevice", caller, rc, MicrosSince(start), QueuedMicros() - queued, timeout_ms, problem);
    return rc;
  }

  int Call(int handle, int budget_ms, Caller caller, Rng& rng) {
    const Op& op = Ops()[rng.Below(Ops().size())];
    std::string problem;
    const auto start = Clock::now();
    const int64_t queued = QueuedMicros();
    const int rc = op.run(handle, rng, &problem);
    const int64_t took = MicrosSince(start);
    const int64_t queued_during = QueuedMicros() - queued;
    if (problem.empty() && op.returns_code) problem = CheckCode(rc, caller, false);
    totals_->stats.Record(op.name, caller, op.returns_code ? rc : kNoCode, took, queued_during, budget_ms, problem);
    // The connection is closing: it will say "not connected" in a moment.
    if (rc == KORVANE_NOT_ALLOWED_NOW) phase_.Sleep(1);
    return op.returns_code ? rc : KORVANE_OK;
  }

  // (a) A caller on its own handle: reopens when the connection is gone or the stream has
  // gone out of step (several time-outs in a row).
  void OwnHandleWorker(int n) {
    Rng rng(seed_ * 31 + static_cast<uint64_t>(n) + 1);
    int handle = -1;
    int timeout = 0;
    int timeouts_in_a_row = 0;
    while (phase_.running()) {
      if (handle < 0) {
        timeout = Timeout(rng);
        handle = Open(timeout, Caller::kOwn);
        timeouts_in_a_row = 0;
        continue;
      }
      const int rc = Call(handle, timeout, Caller::kOwn, rng);
      timeouts_in_a_row = rc == KORVANE_TIMEOUT ? timeouts_in_a_row + 1 : 0;
      if (rc == KORVANE_NOT_CONNECTED || timeouts_in_a_row >= 3 || rng.Chance(0.02)) {
        Close(handle, timeout, Caller::kOwn);
        handle = -1;
      }
      if (rng.Chance(0.3)) phase_.Sleep(rng.Range(0, 3));
    }
    phase_.Park();
    if (handle > 0) Close(handle, timeout, Caller::kOwn);
  }

  // (b) Several threads on one handle. Its owner replaces it when it has gone dead and closes
  // it at random moments while the callers are in their calls.
  void SharedOwner() {
    Rng rng(seed_ * 37 + 5);
    int handle = -1;
    int timeout = 0;
    while (phase_.running()) {
      if (handle < 0) {
        timeout = Timeout(rng);
        handle = Open(timeout, Caller::kShared);
        if (handle > 0) shared_.store(Pack(handle, timeout));
        continue;
      }
      const auto until = Clock::now() + std::chrono::milliseconds(rng.Range(0, 3 * timeout + 20));
      while (phase_.running() && !shared_dead_.load() && Clock::now() < until) phase_.Sleep(1);
      if (shared_dead_.exchange(false) || rng.Chance(0.3)) {
        shared_.store(-1);
        Close(handle, timeout, Caller::kShared);
        handle = -1;
      }
    }
    phase_.Park();
    shared_.store(-1);
    if (handle > 0) Close(handle, timeout, Caller::kShared);
  }

  void SharedCaller(int n) {
    Rng rng(seed_ * 41 + static_cast<uint64_t>(n) + 7);
    while (phase_.running()) {
      const int64_t packed = shared_.load();
      if (packed < 0) {
        phase_.Sleep(1);
        continue;
      }
      const int rc = SharedWrite(static_cast<int>(packed >> 16), static_cast<int>(packed & 0xFFFF), rng);
      if (rc == KORVANE_NOT_CONNECTED || rc == KORVANE_INVALID_HANDLE) {
        shared_dead_.store(true);
        WaitForAnother(shared_, packed);
      } else if (rc == KORVANE_NOT_ALLOWED_NOW) {
        phase_.Sleep(1);
      }
    }
    phase_.Park();
  }

  // A tagged write on the shared handle. Its time-out counts from the request's arrival at the
  // gateway; the time before is the wait for the other sharers (noted, with how many calls
  // that came later went first). A request that never left is judged by the hang check only.
  int SharedWrite(int handle, int timeout, Rng& rng) {
    const uint32_t tag = next_tag_.fetch_add(1);
    const Bytes data = TaggedData(tag, rng.Chance(0.05) ? rng.Below(4000) : rng.Below(58), rng);
    int reply = 0;
    const SteadyTime start = Clock::now();
    const int64_t queued = QueuedMicros();
    const int rc = I2CWrite(handle, rng.Range(0, 127), data.data(), static_cast<int>(data.size()), &reply);
    const SteadyTime end = Clock::now();
    // Counted whole, though some of it may fall in the wait for the other sharers.
    const int64_t queued_during = QueuedMicros() - queued;
    SteadyTime arrival;
    bool arrived = gateway_.ArrivalOf(tag, &arrival);
    // A request sent just before its time-out ended may still be on its way.
    for (int wait = 0; !arrived && rc == KORVANE_TIMEOUT && wait < 20; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      arrived = gateway_.ArrivalOf(tag, &arrival);
    }
    const std::string problem = CheckCode(rc, Caller::kShared, false);
    if (arrived) {
      totals_->stats.Record("I2CWrite on the shared handle", Caller::kShared, rc, Micros(arrival, end), queued_during, timeout, problem);
      std::lock_guard<std::mutex> lock(count_mutex_);
      shared_calls_.push_back({handle, start, arrival});
    } else {
      totals_->stats.Record("I2CWrite on the shared handle, not sent", Caller::kShared, rc, Micros(start, end), 0,
                            Micros(start, end) / 1000, problem);
    }
    return rc;
  }

  static int64_t Micros(SteadyTime from, SteadyTime to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  }

  // The longest wait for the other sharers, and the most calls that started later on the same
  // handle but reached the gateway first (0 when the sharers are served in arrival order).
  void SharedOrder() {
    std::lock_guard<std::mutex> lock(count_mutex_);
    for (const SharedCall& x : shared_calls_) {
      totals_->max_share_wait_us = std::max(totals_->max_share_wait_us, Micros(x.start, x.arrival));
      int overtaken = 0;
      for (const SharedCall& y : shared_calls_) {
        if (y.handle == x.handle && Micros(x.start, y.start) > 1000 && y.arrival < x.arrival) ++overtaken;
      }
      totals_->max_overtaken = std::max(totals_->max_overtaken, overtaken);
    }
    totals_->shared_sent += static_cast<long>(shared_calls_.size());
  }

  // (c) A handle closed while another thread calls on it; sometimes two threads close it at
  // the same moment, and exactly one of them may succeed.
  void RacingCloser() {
    Rng rng(seed_ * 43 + 11);
    int handle = -1;
    int timeout = 0;
    while (phase_.running()) {
      timeout = Timeout(rng);
      handle = Open(timeout, Caller::kRacer);
      if (handle < 0) continue;
      racing_.store(Pack(handle, timeout));
      phase_.Sleep(rng.Range(0, 2 * timeout + 10));
      if (!phase_.running()) break;
      racing_.store(-1);
      if (rng.Chance(0.3)) {
        std::atomic<int> go{0};
        int other = 0;
        std::thread second([&] {
          go.fetch_add(1);
          while (go.load() < 2) std::this_thread::yield();
          other = Close(handle, timeout, Caller::kRacer);
        });
        go.fetch_add(1);
        while (go.load() < 2) std::this_thread::yield();
        const int mine = Close(handle, timeout, Caller::kRacer);
        second.join();
        if ((mine == KORVANE_OK) == (other == KORVANE_OK)) {
          char text[120];
          std::snprintf(text, sizeof text, "two closes of one handle returned 0x%X and 0x%X", static_cast<unsigned>(mine),
                        static_cast<unsigned>(other));
          totals_->stats.Note(text);
        }
      } else {
        Close(handle, timeout, Caller::kRacer);
      }
      handle = -1;
    }
    phase_.Park();
    racing_.store(-1);
    if (handle > 0) Close(handle, timeout, Caller::kRacer);
  }

  void RacingCaller() {
    Rng rng(seed_ * 47 + 13);
    while (phase_.running()) {
      const int64_t packed = racing_.load();
      if (packed < 0) {
        phase_.Sleep(1);
        continue;
      }
      const int rc = Call(static_cast<int>(packed >> 16), static_cast<int>(packed & 0xFFFF), Caller::kRacer, rng);
      if (rc == KORVANE_NOT_CONNECTED || rc == KORVANE_INVALID_HANDLE) WaitForAnother(racing_, packed);
    }
    phase_.Park();
  }

  static int64_t Pack(int handle, int timeout) { return (int64_t{handle} << 16) | timeout; }

  // A handle that has gone dead gives nothing new until its owner replaces it.
  void WaitForAnother(const std::atomic<int64_t>& published, int64_t dead) {
    while (phase_.running() && published.load() == dead) phase_.Sleep(1);
  }

  const uint64_t seed_;
  const int64_t run_ms_;
  RunTotals* const totals_;
  HostileGateway gateway_;
  Phase phase_;
  std::mutex count_mutex_;
  std::atomic<int64_t> shared_{-1};  // handle << 16 | time-out, -1 while there is none
  std::atomic<bool> shared_dead_{false};
  std::atomic<int64_t> racing_{-1};
  std::atomic<uint32_t> next_tag_{1};
  struct SharedCall {
    int handle;
    SteadyTime start;
    SteadyTime arrival;
  };
  std::vector<SharedCall> shared_calls_;  // under count_mutex_
};

std::string ActSummary(const ActCounts& a) {
  std::ostringstream out;
  out << "  gateway answers:";
  for (int i = 0; i < kActCount; ++i) out << " " << kActNames[i] << "=" << a.acts[i].load();
  out << "\n  gateway's own:";
  for (int i = 0; i < kUnaskedCount; ++i) out << " " << kUnaskedNames[i] << "=" << a.unasked[i].load();
  out << "; keep-alive interval 0: " << a.keepalive_zero.load() << ", other payload lengths: "
      << a.keepalive_odd_length.load();
  return out.str();
}

// The whole run for one seed.
void StressRun(uint64_t seed, double seconds) {
  const std::string replay = "seed " + std::to_string(seed) + ", replay: scripts/stress.sh " +
                             std::to_string(static_cast<int>(seconds + 0.999)) + " " + std::to_string(seed);
  SCOPED_TRACE(replay);
  // The loaded library creates its device registry at load time; a static build creates it
  // on first use, which is done here before any thread starts.
  EXPECT_EQ(I2CCloseDevice(0), KORVANE_INVALID_HANDLE);
  // A sanitizer runtime starts its own helper thread with the first thread of the process.
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int threads_before = Threads();
  const int descriptors_before = OpenDescriptors();
  RunTotals totals;
  const auto start = Clock::now();
  const int64_t cpu_start = CpuMicros();
  const int64_t total_ms = static_cast<int64_t>(seconds * 1000);
  int rounds = 0;
  for (int64_t done = 0; done < total_ms; done = MicrosSince(start) / 1000) {
    {
      Round round(Mix(seed + static_cast<uint64_t>(rounds)), std::min(kRoundMs, total_ms - done), &totals);
      ASSERT_GE(round.index(), 0) << "no free port index for the gateway";
      round.Run();
    }
    ++rounds;
    // Every handle is closed and the gateway is gone. A joined thread can stay listed for a
    // moment while the kernel reaps it.
    for (int wait = 0; wait < 100 && Threads() != threads_before; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Threads(), threads_before) << "threads after round " << rounds;
    EXPECT_EQ(OpenDescriptors(), descriptors_before) << "descriptors after round " << rounds;
    if (::testing::Test::HasFailure() || totals.stats.violations() > 0) break;
  }
  const double wall_s = static_cast<double>(MicrosSince(start)) / 1e6;
  const double cpu_s = static_cast<double>(CpuMicros() - cpu_start) / 1e6;
  std::printf("stress seed %llu: %d rounds in %.1f s, %ld opens (%ld failed); %s\n%s\n"
              "  shared handle: %ld writes reached the gateway; longest wait for the other sharers %.1f ms; "
              "at most %d later calls went first\n"
              "  CPU %.2f s = %.0f %% of one CPU over the run; idle windows at most %.1f %% of one CPU; "
              "threads %d before, peak %d, after %d; descriptors %d before, peak %d, after %d\n",
              static_cast<unsigned long long>(seed), rounds, wall_s, totals.opens, totals.failed_opens,
              totals.stats.Summary().c_str(), ActSummary(totals.acts).c_str(), totals.shared_sent,
              static_cast<double>(totals.max_share_wait_us) / 1000.0, totals.max_overtaken, cpu_s, 100 * cpu_s / wall_s,
              100 * totals.max_idle_share, threads_before, totals.peak_threads, Threads(), descriptors_before,
              totals.peak_descriptors, OpenDescriptors());
  std::fflush(stdout);
  EXPECT_EQ(totals.stats.violations(), 0) << totals.stats.Examples();
  EXPECT_GT(totals.stats.calls(), 0);
}

uint64_t EnvSeed() {
  const char* v = std::getenv("KORVANE_STRESS_SEED");
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : kDefaultSeed;
}

double EnvSeconds() {
  const char* v = std::getenv("KORVANE_STRESS_SECONDS");
  const double s = v != nullptr ? std::strtod(v, nullptr) : 0.0;
  return s > 0 ? s : kDefaultSeconds;
}

// The fixed seed, or the one the environment names, for the time it names.
TEST(Stress, SeededHostileGateway) { StressRun(EnvSeed(), EnvSeconds()); }

// More seeds for the regular run; each one found a fault once and is kept as a regression case.
struct SeedRun {
  uint64_t seed;
  double seconds;
  const char* found;
};
constexpr SeedRun kSeedRuns[] = {
    {1, 2.0,
     "in the request path before the reader turn, while the keep-alive supervision disconnected: "
     "a call ran a second past its time-out (I2CReset 1.0 s with 60 ms), a failed open took 1.08 s "
     "with 3 x 300 ms"},
    {2, 2.0,
     "in the request path before the reader turn: closes took 0.95-0.99 s with 150-300 ms time-outs; "
     "with an earlier version of this gateway the same seed made the keep-alive thread call into its "
     "own freed thread object (UBSan)"},
};

void PrintTo(const SeedRun& run, std::ostream* out) { *out << "seed " << run.seed; }

class StressSeeds : public ::testing::TestWithParam<SeedRun> {};

TEST_P(StressSeeds, HostileGateway) { StressRun(GetParam().seed, GetParam().seconds); }

INSTANTIATE_TEST_SUITE_P(Table, StressSeeds, ::testing::ValuesIn(kSeedRuns),
                         [](const ::testing::TestParamInfo<SeedRun>& p) { return "Seed" + std::to_string(p.param.seed); });

}  // namespace
}  // namespace korvane::test

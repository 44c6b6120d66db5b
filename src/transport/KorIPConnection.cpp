#include "transport/KorIPConnection.h"

#include "platform/clock.h"
#include "wire/commands.h"

namespace korvane {

namespace {
// Confirmations of the gateway's own requests get this long to go out.
constexpr uint32_t kAnswerTimeoutMs = 1000;
// The supervision's own disconnect handshake gets this long.
constexpr uint32_t kSupervisionDisconnectMs = 1000;
constexpr uint32_t kMinTickMs = 10;

int64_t DeadlineAfter(uint32_t timeout_ms) {
  return platform::MonotonicMicros() + static_cast<int64_t>(timeout_ms) * 1000;
}

uint32_t MillisLeft(int64_t deadline_us) {
  const int64_t left = (deadline_us - platform::MonotonicMicros()) / 1000;
  return left <= 0 ? 0 : left > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(left);
}

bool Intact(const codec::View& t) { return codec::Checksum(t.command, t.id, t.payload, t.payload_size) == t.checksum; }
}  // namespace

class CKorIPConnection::CReadThread : public CKorThread {
 public:
  explicit CReadThread(CKorIPConnection* connection) : connection_(connection) {}
  ~CReadThread() override { Stop(); }

 protected:
  void Run() override {
    while (connection_->turn_.ServeIdle() && !StopRequested()) {
    }
  }

 private:
  CKorIPConnection* connection_;
};

class CKorIPConnection::CAliveThread : public CKorThread {
 public:
  explicit CAliveThread(CKorIPConnection* connection) : connection_(connection) {}
  ~CAliveThread() override { Stop(); }
  using CKorThread::StopRequested;

 protected:
  void Run() override { connection_->AliveLoop(*this); }

 private:
  CKorIPConnection* connection_;
};

CKorIPConnection::CKorIPConnection() : turn_(this) {}

CKorIPConnection::~CKorIPConnection() {
  if (state_.load() == kStateConnected) Disconnect(500);
  StopThreads();
}

void CKorIPConnection::StopThreads() {
  std::unique_ptr<CAliveThread> alive;
  {
    CKorLock lock(alive_mutex_);
    threads_stopping_ = true;
    alive = std::move(alive_thread_);
  }
  alive_wake_.Set();
  // Closing ends every wait on the socket, the supervision's own disconnect included.
  Close();
  turn_.Close();
  alive.reset();
  read_thread_.reset();
}

int CKorIPConnection::Connect(uint8_t device_kind, const std::vector<uint8_t>& connect_data, const char* host,
                              uint16_t port, uint32_t timeout_ms) {
  int expected = kStateClosed;
  if (state_.load() == kStateUnavailable) return kTransportUnavailable;
  if (!state_.compare_exchange_strong(expected, kStateConnecting)) return kTransportNotAllowed;

  // Requests carry the kind's low 7 bits; the gateway's confirmations carry all 8.
  const auto confirmation = [device_kind](uint8_t low) {
    return static_cast<uint16_t>(device_kind << 8 | wire::kReplyBit | low);
  };
  codes_[kConnectReq] = wire::MakeCommand(device_kind, wire::kLowConnect);
  codes_[kConnectConf] = confirmation(wire::kLowConnect);
  codes_[kDisconnectReq] = wire::MakeCommand(device_kind, wire::kLowDisconnect);
  codes_[kDisconnectConf] = confirmation(wire::kLowDisconnect);
  codes_[kKeepAliveReq] = wire::MakeCommand(device_kind, wire::kLowKeepAlive);
  codes_[kKeepAliveConf] = confirmation(wire::kLowKeepAlive);
  keepalive_mode_.store(0);
  connect_answer_.store(-1);
  disconnecting_.store(false);

  const int64_t deadline = DeadlineAfter(timeout_ms);
  const int opened = OpenStream(host, port, timeout_ms);
  if (opened != kTransportOk) {
    state_.store(kStateClosed);
    return opened;
  }
  // The receive thread of an earlier run has left its loop, since that run's turn closed.
  if (read_thread_) read_thread_->Stop();
  if (!turn_.Open(socket_.load())) {
    state_.store(kStateConnected);
    Close();
    return kTransportSocketError;
  }
  state_.store(kStateConnected);
  if (!read_thread_) read_thread_ = std::make_unique<CReadThread>(this);
  read_thread_->Start();

  const std::vector<uint8_t> request =
      codec::Build(codes_[kConnectReq], 1, connect_data.data(), connect_data.size());
  CReaderTurn::Waiting waiting(turn_);
  const int sent = Send(request.data(), request.size(), MillisLeft(deadline));
  if (sent != kTransportOk) {
    Close();
    return sent;
  }
  if (waiting.Until([this] { return connect_answer_.load() >= 0; }, deadline) != CReaderTurn::Result::kDone) {
    Close();
    return kTransportTimeout;
  }
  const int answer = connect_answer_.load();
  if (answer != 0) {
    Close();
    return answer == 1 ? kTransportRefused : kTransportNotConnected;
  }
  OnConnectionState(1);
  return kTransportOk;
}

int CKorIPConnection::Send(const uint8_t* bytes, std::size_t length, uint32_t timeout_ms) {
  const int state = state_.load();
  // A connection on its way to closed is lost already: a request gets the code of a lost
  // connection, not the one of a connection still starting.
  if (state == kStateClosed || state == kStateClosing) return kTransportNotConnected;
  if (state == kStateUnavailable) return kTransportUnavailable;
  if (state != kStateConnected) return kTransportNotAllowed;
  if (length == 0) return kTransportOk;

  CKorLock lock(send_mutex_);
  std::size_t done = 0;
  // The socket usually takes a telegram at once; wait for it only when it does not.
  const platform::SocketHandle first = socket_.load();
  if (first == platform::kInvalidSocket) return kTransportNotConnected;
  const long sent = platform::SendNow(first, bytes, length);
  if (sent == -1) {
    // What part of a telegram went out is unknown: the stream cannot be trusted any more.
    Close();
    return kTransportSocketError;
  }
  if (sent > 0) done = static_cast<std::size_t>(sent);
  if (done == length) return kTransportOk;
  const int64_t deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    const platform::SocketHandle s = socket_.load();
    if (s == platform::kInvalidSocket) return kTransportNotConnected;  // closed while we waited for the lock
    const int64_t left_ms = (deadline - platform::MonotonicMicros() + 999) / 1000;
    platform::PollEntry entry;
    entry.socket = s;
    entry.want_write = true;
    const int rc = left_ms <= 0 ? 0 : platform::Poll(&entry, 1, static_cast<int>(left_ms > 0x7FFFFFFF ? 0x7FFFFFFF : left_ms));
    if (rc == 0) {
      Close();
      return kTransportTimeout;
    }
    if (rc < 0 || entry.failed) {
      Close();
      return kTransportSocketError;
    }
    const long n = platform::Send(s, bytes + done, length - done);
    if (n < 0) {
      Close();
      return kTransportSocketError;
    }
    done += static_cast<std::size_t>(n);
    if (done == length) return kTransportOk;
  }
}

int CKorIPConnection::Disconnect(uint32_t timeout_ms) {
  if (state_.load() != kStateConnected) return kTransportNotAllowed;
  // One handshake at a time: a second disconnect (a close while the supervision gives up)
  // closes at once instead of waiting for the first one's confirmation.
  if (disconnecting_.exchange(true)) return Close() == kTransportOk ? kTransportOk : kTransportNotAllowed;
  const int64_t deadline = DeadlineAfter(timeout_ms);
  disconnect_answer_.store(-1);
  uint8_t request[codec::kOverhead];
  codec::Write(codes_[kDisconnectReq], 0, nullptr, 0, request);
  int result;
  {
    CReaderTurn::Waiting waiting(turn_);
    result = Send(request, sizeof request, timeout_ms);
    const auto answered = [this] { return disconnect_answer_.load() >= 0; };
    if (result == kTransportOk) {
      result = waiting.Until(answered, deadline) != CReaderTurn::Result::kDone ? kTransportTimeout
             : disconnect_answer_.load() == 0                               ? kTransportOk
                                                                            : kTransportSocketError;
    }
  }
  Close();
  return result;
}

bool CKorIPConnection::BeginClose() {
  int expected = kStateConnected;
  return state_.compare_exchange_strong(expected, kStateClosing);
}

int CKorIPConnection::Close() {
  if (!BeginClose()) return kTransportNotAllowed;
  OnConnectionState(0);
  // The socket first: a caller that the closed turn lets go finds the connection closed.
  CloseSocket();
  turn_.Close();
  return kTransportOk;
}

void CKorIPConnection::Answer(Code code, uint16_t id, uint8_t answer, uint32_t timeout_ms) {
  uint8_t telegram[codec::kOverhead + 1];
  codec::Write(codes_[code], id, &answer, 1, telegram);
  Send(telegram, sizeof telegram, timeout_ms);
}

void CKorIPConnection::DispatchTelegram(const uint8_t* bytes, std::size_t length) {
  if (keepalive_mode_.load() != 0) keepalive_last_receipt_.store(keepalive_ticks_.load());
  codec::View t;
  if (!codec::Decode(bytes, length, &t)) return;  // dropped: not a telegram
  const uint16_t command = t.command;
  if (command == codes_[kKeepAliveReq]) {
    OnKeepAliveRequest(t);
  } else if (command == codes_[kKeepAliveConf]) {
    // nothing to do: the library never asks for keep-alive itself
  } else if (command == codes_[kConnectReq]) {
    if (Intact(t)) Answer(kConnectConf, t.id, 0, kAnswerTimeoutMs);
  } else if (command == codes_[kConnectConf] || command == codes_[kDisconnectConf]) {
    if (t.payload_size < 1 || !Intact(t)) return;
    (command == codes_[kConnectConf] ? connect_answer_ : disconnect_answer_).store(t.payload[0]);
  } else if (command == codes_[kDisconnectReq]) {
    if (!Intact(t)) return;
    Answer(kDisconnectConf, t.id, 0, kAnswerTimeoutMs);
    Close();
  } else {
    OnTelegram(t);
  }
}

void CKorIPConnection::OnKeepAliveRequest(const codec::View& request) {
  if (!Intact(request)) return;
  uint8_t answer = 0;
  uint32_t answer_timeout = kAnswerTimeoutMs;
  if (request.payload_size < 4) {
    answer = 0xFF;
  } else {
    // Only flags and a wake-up here: whichever thread dispatches this (even the keep-alive
    // thread in its own disconnect) never waits for or destroys the keep-alive thread.
    const uint32_t interval = codec::ReadLE32(request.payload);
    keepalive_interval_.store(interval);
    if (interval == 0) {
      keepalive_mode_.store(0);
    } else {
      answer_timeout = interval;
      if (keepalive_mode_.load() == 0) {
        keepalive_last_receipt_.store(keepalive_ticks_.load());
        keepalive_mode_.store(2);
        CKorLock lock(alive_mutex_);
        if (!threads_stopping_) {
          if (!alive_thread_) alive_thread_ = std::make_unique<CAliveThread>(this);
          // A new thread ticks at once; one that sleeps switched off is woken to do so.
          if (alive_thread_->GetState() == CKorThread::kNotStarted) {
            alive_thread_->Start();
          } else {
            alive_wake_.Set();
          }
        }
      }
    }
  }
  Answer(kKeepAliveConf, request.id, answer, answer_timeout);
}

void CKorIPConnection::AliveLoop(CAliveThread& thread) {
  for (;;) {
    {
      CKorLock lock(alive_mutex_);
      if (threads_stopping_) return;
    }
    if (thread.StopRequested()) return;
    uint32_t wait_ms = CKorEvent::kInfinite;  // switched off: sleep until a request or a stop
    if (keepalive_mode_.load() != 0) {
      if (state_.load() != kStateConnected) {
        keepalive_mode_.store(0);
        keepalive_interval_.store(0);
        keepalive_ticks_.store(0);
        keepalive_last_receipt_.store(0);
        continue;
      }
      const uint32_t ticks = keepalive_ticks_.fetch_add(1) + 1;
      if (keepalive_last_receipt_.load() + 4 < ticks) {
        Disconnect(kSupervisionDisconnectMs);
        continue;
      }
      const uint32_t quarter = keepalive_interval_.load() / 4;
      wait_ms = quarter >= kMinTickMs ? quarter : kMinTickMs;
    }
    alive_wake_.Wait(wait_ms);
  }
}

}  // namespace korvane

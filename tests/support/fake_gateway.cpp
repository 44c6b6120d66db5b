#include "support/fake_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "wire/telegram_codec.h"

namespace korvane::test {

namespace detail {
// Settings of the whole gateway. The handler, the connect status and the reply data are looked up
// anew for each telegram, so changes also reach sessions that already exist. read_on_accept is
// read only once per connection, at accept. Every field is guarded by mutex.
struct GatewayConfig {
  std::mutex mutex;
  Handler handler;
  uint8_t connect_status = 0;
  std::map<uint16_t, Bytes> reply_data;
  bool read_on_accept = true;
};
}  // namespace detail

namespace {

// The pipe is non-blocking, so Poke never blocks on a full pipe and Drain ends once the pipe is
// empty. It exists only to make a poll() return.
bool MakeWakePipe(int* read_end, int* write_end) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  *read_end = fds[0];
  *write_end = fds[1];
  return true;
}

void Poke(int write_end) {
  const uint8_t b = 1;
  // A full pipe already guarantees a wake-up, so a failed write is harmless.
  [[maybe_unused]] ssize_t n = write(write_end, &b, 1);
}

// Reads until read() returns 0 or -1, which happens with EAGAIN on the empty non-blocking pipe.
void Drain(int read_end) {
  uint8_t buf[64];
  while (read(read_end, buf, sizeof buf) > 0) {
  }
}

// Setting -1 makes a second call on the same variable do nothing.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

// --- Byte helpers ---------------------------------------------------------------------------

std::string ReceivedTelegram::Describe() const {
  // The payload is always shown. Raw bytes appear only when the length is bad, and the checksum
  // note only when the length is good.
  char head[96];
  std::snprintf(head, sizeof head, "cmd=%04X id=%u len=%u payload=[", command, id, length);
  std::string s = head + Hex(payload) + "]";
  if (!length_ok) s += " bad-length raw=[" + Hex(raw) + "]";
  else if (!checksum_ok) s += " bad-checksum";
  return s;
}

Bytes MakeTelegram(uint16_t command, uint16_t id, const Bytes& payload) {
  return codec::Build(command, id, payload.data(), payload.size());
}

// The reply uses the request's command with kReplyFlag set and the same id; its payload is the
// status byte followed by the data. Status 0 with data {AA} gives the payload {00 AA}.
Bytes MakeReply(const ReceivedTelegram& request, uint8_t status, const Bytes& data) {
  Bytes payload{status};
  payload.insert(payload.end(), data.begin(), data.end());
  return MakeTelegram(static_cast<uint16_t>(request.command | kReplyFlag), request.id, payload);
}

// The last byte is the checksum, as Record reads it. Flipping all of its bits always gives a
// different value, so the checksum is always wrong. An empty telegram stays empty.
Bytes WithBadChecksum(Bytes telegram) {
  if (!telegram.empty()) telegram.back() = static_cast<uint8_t>(~telegram.back());
  return telegram;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Uppercase, space-separated: {01 0A} gives "01 0A". b holds a space, two digits and the
// terminator.
std::string Hex(const Bytes& bytes) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    s += b;
  }
  return s;
}

// Whitespace is skipped anywhere, even inside a byte, so "0 1" gives {01}. A non-hex character or
// an odd number of digits throws std::invalid_argument.
Bytes FromHex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("FromHex: " + text);
    digits += c;
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("FromHex: odd digit count: " + text);
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// --- Session --------------------------------------------------------------------------------

Session::Session(int fd, std::size_t index, std::shared_ptr<detail::GatewayConfig> config, bool reading)
    : fd_(fd), index_(index), config_(std::move(config)), reading_(reading) {
  if (!MakeWakePipe(&wake_read_, &wake_write_)) throw std::runtime_error("pipe2 failed");
}

// Stop joins both threads before any descriptor is closed, so no thread can use a closed or reused
// number.
Session::~Session() {
  Stop();
  CloseFd(&wake_read_);
  CloseFd(&wake_write_);
  int fd = fd_;
  CloseFd(&fd);
}

// Must run once, after construction. Both threads use this, and Stop joins them before the Session
// goes away.
void Session::Start() {
  reader_ = std::thread([this] { ReadLoop(); });
  sender_ = std::thread([this] { SendLoop(); });
}

// The flag is set under mutex_, then both condition variables are notified and the reader's poll
// is woken, so each loop sees it. A second call finds the threads already joined.
void Session::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  queue_changed_.notify_all();
  Wake();
  // Unblocks a send stuck on a peer that does not read; the descriptor itself stays
  // allocated until the destructor so its number cannot be reused under a running thread.
  shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (sender_.joinable()) sender_.join();
}

void Session::Wake() { Poke(wake_write_); }

// The flags are checked on every turn. While paused, the socket entry gets fd -1, which poll
// ignores, so only the wake pipe ends the wait. End of stream or an error marks the peer as
// closed, unless this side stopped or reset. reader_done_ is set at the end so that waiters give
// up.
void Session::ReadLoop() {
  Bytes stream;  // received bytes not yet cut into telegrams
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    bool reading;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || reset_) break;
      reading = reading_;
    }
    pollfd fds[2] = {{reading ? fd_ : -1, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) Drain(wake_read_);
    // revents may hold only POLLHUP or POLLERR. recv then returns 0 or an error, which leads into
    // the peer-close path below.
    if (!reading || fds[0].revents == 0) continue;

    const ssize_t n = recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      bool peer = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_ && !reset_) {
          peer_closed_ = true;
          peer_closed_at_ = std::chrono::steady_clock::now();
          peer = true;
        }
      }
      // A gateway closes its side once the peer has gone.
      if (peer) Close();
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // received_ keeps every raw byte, including bytes of a frame that never completes.
      received_.insert(received_.end(), chunk.begin(), chunk.begin() + n);
    }
    changed_.notify_all();

    stream.insert(stream.end(), chunk.begin(), chunk.begin() + n);
    std::size_t pos = 0;
    // A length field of 5 makes a 7-byte frame (5 + 2). If fewer bytes are present, the loop stops
    // and the remainder waits in stream for the next recv. A length field of 0 makes a 2-byte
    // frame.
    while (stream.size() - pos >= 2) {
      // The frame is what its length field says, without resynchronisation, like the library.
      const std::size_t frame = std::size_t{codec::ReadLE16(stream.data() + pos)} + 2;
      if (stream.size() - pos < frame) break;
      Record(stream.data() + pos, frame);
      pos += frame;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reader_done_ = true;
  }
  changed_.notify_all();
}

// Runs on the reader thread, so handlers run there too, and a handler that blocks stalls reading
// for this session. Fields are filled only from kOverhead bytes on. The payload lies between the
// six header bytes (length, command, id) and the trailing checksum byte. checksum_ok is false
// whenever the length is bad.
void Session::Record(const uint8_t* frame, std::size_t size) {
  ReceivedTelegram t;
  t.raw.assign(frame, frame + size);
  t.received_at = std::chrono::steady_clock::now();
  t.length = codec::ReadLE16(frame);
  codec::View view;
  t.length_ok = codec::Decode(frame, size, &view);
  if (size >= codec::kOverhead) {
    t.command = codec::ReadLE16(frame + 2);
    t.id = codec::ReadLE16(frame + 4);
    t.payload.assign(frame + 6, frame + size - 1);
    t.checksum = frame[size - 1];
  }
  t.checksum_ok =
      t.length_ok && t.checksum == codec::Checksum(t.command, t.id, t.payload.data(), t.payload.size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    telegrams_.push_back(t);
  }
  changed_.notify_all();
  Dispatch(t);
}

// The handler is copied under the lock and called without it. This lets the handler call
// SetHandler, Reply or the accessors, which take mutex_ themselves. A thrown exception fails the
// test and counts as handled, so no default answer follows.
void Session::Dispatch(const ReceivedTelegram& t) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
  }
  if (!handler) {
    std::lock_guard<std::mutex> lock(config_->mutex);
    handler = config_->handler;
  }
  Action action = Action::kDefault;
  if (handler) {
    try {
      action = handler(*this, t);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "fake gateway handler threw: " << e.what();
      action = Action::kHandled;
    }
  }
  if (action == Action::kDefault) AnswerDefault(t);
}

// The low byte of the command picks the answer. 0x01 replies with the configured connect status.
// 0x02 replies 0 and then closes the write side. Any other command replies 0 with the data
// configured for the full command value, or none. For example, 0x0110 falls to the default case.
void Session::AnswerDefault(const ReceivedTelegram& t) {
  // Confirmations are not answered; a real gateway drops damaged requests.
  if (t.is_reply() || !t.checksum_ok) return;
  switch (t.command & 0xFF) {
    case 0x01: {
      uint8_t status;
      {
        std::lock_guard<std::mutex> lock(config_->mutex);
        status = config_->connect_status;
      }
      Reply(t, status);
      break;
    }
    case 0x02:
      Reply(t, 0);
      Close();
      break;
    default: {
      Bytes data;
      {
        std::lock_guard<std::mutex> lock(config_->mutex);
        auto it = config_->reply_data.find(t.command);
        if (it != config_->reply_data.end()) data = it->second;
      }
      Reply(t, 0, data);
      break;
    }
  }
}

void Session::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

bool Session::Reply(const ReceivedTelegram& request, uint8_t status, const Bytes& data) {
  return SendRaw(MakeReply(request, status, data));
}

void Session::ReplyLater(const ReceivedTelegram& request, Millis delay, uint8_t status, const Bytes& data) {
  SendLater(MakeReply(request, status, data), delay);
}

// The caller must hold send_mutex_. Partial sends are continued; any error other than EINTR, such
// as after a shutdown, returns false.
bool Session::WriteLocked(const uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL: a peer that has gone must not kill the test process.
    const ssize_t n = send(fd_, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// send_mutex_ keeps whole telegrams from the handler, the sender thread and the test thread from
// interleaving.
bool Session::SendRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  return WriteLocked(bytes.data(), bytes.size());
}

// Cuts after every byte. With one byte or none there are no cuts and a single write.
bool Session::SendBytewise(const Bytes& bytes, Millis pause) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < bytes.size(); ++i) cuts.push_back(i);
  return SendSplit(bytes, cuts, pause);
}

// The lock is held across the pauses, so other sends wait until the last piece. Cuts are clamped
// to [start, size]: with 5 bytes and cuts {3,1,9}, the writes cover 0..3, then 3..3 (empty), then
// 3..5, then an empty tail.
bool Session::SendSplit(const Bytes& bytes, const std::vector<std::size_t>& cuts, Millis pause) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    cut = std::min(std::max(cut, start), bytes.size());
    if (!WriteLocked(bytes.data() + start, cut - start)) return false;
    start = cut;
    // Pacing so the pieces travel in separate segments, not a wait for readiness.
    std::this_thread::sleep_for(pause);
  }
  return WriteLocked(bytes.data() + start, bytes.size() - start);
}

bool Session::SendTelegram(uint16_t command, uint16_t id, const Bytes& payload) {
  return SendRaw(MakeTelegram(command, id, payload));
}

bool Session::SendConnectRequest(uint16_t id, const Bytes& payload) {
  return SendTelegram(kCmdConnect, id, payload);
}

bool Session::SendDisconnectRequest(uint16_t id) { return SendTelegram(kCmdDisconnect, id); }

// The payload is the interval as four little-endian bytes.
bool Session::SendKeepAlive(uint32_t interval_ms, uint16_t id) {
  Bytes payload;
  codec::AppendLE32(payload, interval_ms);
  return SendTelegram(kCmdKeepAlive, id, payload);
}

// upper_bound places a new entry after those with an equal due time, so entries due together go
// out in the order they were enqueued.
void Session::Enqueue(Bytes bytes, Millis delay, bool close_after) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Pending p{std::chrono::steady_clock::now() + delay, next_seq_++, std::move(bytes), close_after};
    auto at = std::upper_bound(queue_.begin(), queue_.end(), p.due,
                               [](const SteadyTime& due, const Pending& q) { return due < q.due; });
    queue_.insert(at, std::move(p));
  }
  queue_changed_.notify_all();
}

void Session::SendLater(const Bytes& bytes, Millis delay) { Enqueue(bytes, delay, false); }

// Empty bytes with the close flag: SendLoop sends nothing and only closes.
void Session::CloseLater(Millis delay) { Enqueue({}, delay, true); }

// mutex_ is released during each send, so Enqueue can add entries meanwhile. After any wake-up the
// loop re-reads the front, because an earlier entry may have been inserted. Entries still queued
// at stop are dropped.
void Session::SendLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      queue_changed_.wait(lock);
      continue;
    }
    const SteadyTime due = queue_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      queue_changed_.wait_until(lock, due);
      continue;
    }
    Pending p = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lock.unlock();
    if (!p.bytes.empty()) SendRaw(p.bytes);
    if (p.close) Close();
    lock.lock();
  }
}

// Only the write side is shut down (FIN). The reader keeps receiving, so a test still sees what
// the peer sends afterwards. Waiting for send_mutex_ also waits out a SendSplit and its pauses.
void Session::Close() {
  // After any write in progress, so a telegram being sent goes out whole.
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  shutdown(fd_, SHUT_WR);
}

// Aborts the connection with RST. A second call returns at once. reset_ ends ReadLoop and keeps
// peer_closed_ from being set.
void Session::Reset() {
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reset_) return;
    closed_ = true;
    reset_ = true;
  }
  // Linger 0 makes the final close send RST. The old socket is closed by putting a fresh,
  // unconnected one in its place: the descriptor number stays ours, so the reader can never
  // touch a number reused by someone else. The reader's poll holds the old socket until the
  // wake-up below lets go of it.
  const linger abort_on_close{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  const int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fresh >= 0) {
    // dup2 closes the socket fd_ referred to and makes fd_ refer to the fresh socket, without the
    // number ever being free.
    dup2(fresh, fd_);
    close(fresh);
  }
  changed_.notify_all();
  Wake();
}

bool Session::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// While paused, received bytes stay in the kernel buffers. The wake makes a poll already under way
// return, so the new flag applies at once.
void Session::PauseReading() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = false;
  }
  Wake();
}

void Session::ResumeReading() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = true;
  }
  Wake();
}

std::vector<ReceivedTelegram> Session::telegrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telegrams_;
}

std::size_t Session::telegram_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return telegrams_.size();
}

Bytes Session::received_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool Session::peer_closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_closed_;
}

SteadyTime Session::peer_closed_at() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_closed_at_;
}

// Scanning starts at index from, so passing telegram_count() looks only at later telegrams. The
// first match is returned. pred runs while mutex_ is held, so it must not call the Session
// accessors, which lock mutex_ again. The wait ends early once the reader has finished, since
// nothing more can arrive.
bool Session::WaitForTelegram(const std::function<bool(const ReceivedTelegram&)>& pred,
                              ReceivedTelegram* out, Millis timeout, std::size_t from) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t next = from;
  for (;;) {
    for (; next < telegrams_.size(); ++next) {
      if (pred(telegrams_[next])) {
        if (out != nullptr) *out = telegrams_[next];
        return true;
      }
    }
    // The check comes after the scan, so a timeout of 0 still searches the telegrams already
    // recorded.
    if (reader_done_ || std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_until(lock, deadline);
  }
}

bool Session::WaitForCommand(uint16_t command, ReceivedTelegram* out, Millis timeout, std::size_t from) {
  return WaitForTelegram([command](const ReceivedTelegram& t) { return t.command == command; }, out,
                         timeout, from);
}

bool Session::WaitForTelegramCount(std::size_t count, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return telegrams_.size() >= count || reader_done_; });
  return telegrams_.size() >= count;
}

bool Session::WaitForByteCount(std::size_t count, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return received_.size() >= count || reader_done_; });
  return received_.size() >= count;
}

// If the reader ended through Stop or Reset, peer_closed_ stays false and the result is false.
bool Session::WaitForPeerClose(Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return peer_closed_ || reader_done_; });
  return peer_closed_;
}

// --- FakeGateway ----------------------------------------------------------------------------

namespace {

// Binds a stream socket to the loopback address of family at port; returns the descriptor
// or -1 with *error set.
int BindLoopback(Family family, uint16_t port, std::string* error) {
  // Port 0 lets the kernel choose. SO_REUSEADDR allows a fixed port to be bound again at once.
  // IPV6_V6ONLY keeps the IPv6 socket off the IPv4 space.
  const int domain = family == Family::kIPv6 ? AF_INET6 : AF_INET;
  const int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == Family::kIPv6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    *error = "bind port " + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Probed once per process by binding port 0 on ::1. The static local is initialised exactly once,
// even with several threads.
bool FakeGateway::IPv6LoopbackAvailable() {
  static const bool available = [] {
    std::string error;
    const int fd = BindLoopback(Family::kIPv6, 0, &error);
    if (fd < 0) return false;
    close(fd);
    return true;
  }();
  return available;
}

// On any failure the constructor returns with error_ set and starts no acceptor thread.
// getsockname reads back the bound port, so port 0 yields the port the kernel chose.
FakeGateway::FakeGateway(Family family, uint16_t port)
    : family_(family), config_(std::make_shared<detail::GatewayConfig>()) {
  int fd = BindLoopback(family, port, &error_);
  if (fd < 0) return;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (listen(fd, 64) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = std::string("listen: ") + std::strerror(errno);
    close(fd);
    return;
  }
  if (!MakeWakePipe(&wake_read_, &wake_write_)) {
    error_ = std::string("pipe2: ") + std::strerror(errno);
    close(fd);
    return;
  }
  port_ = ntohs(family == Family::kIPv6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first, so sessions_ can no longer grow. Then every session is stopped and
// its threads joined. Sessions a test still holds stay valid objects, but they are stopped.
FakeGateway::~FakeGateway() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  session_added_.notify_all();
  if (wake_write_ >= 0) Poke(wake_write_);
  if (acceptor_.joinable()) acceptor_.join();
  CloseFd(&listen_fd_);
  CloseFd(&wake_read_);
  CloseFd(&wake_write_);
  // No lock needed: the acceptor has ended, so nothing adds sessions any more.
  for (const auto& s : sessions_) s->Stop();
}

// stopping_ is checked after every return from poll. Each connection gets TCP_NODELAY so small
// telegrams go out at once. Its index is its position in sessions_. stopping_ is checked again
// under mutex_ before the session is added, so no session starts after the destructor began
// stopping.
void FakeGateway::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    if (fds[1].revents != 0) Drain(wake_read_);
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means the client gave up before accept. Any other error fails the test and
      // ends accepting.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      ADD_FAILURE() << "fake gateway accept: " << std::strerror(errno);
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool read;
    {
      std::lock_guard<std::mutex> lock(config_->mutex);
      read = config_->read_on_accept;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    std::shared_ptr<Session> s(new Session(fd, sessions_.size(), config_, read));
    s->Start();
    sessions_.push_back(std::move(s));
    session_added_.notify_all();
  }
}

std::size_t FakeGateway::session_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

std::vector<std::shared_ptr<Session>> FakeGateway::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

// Index 0 is the first connection accepted. Returns nullptr on time-out, or when the gateway is
// stopping and has fewer sessions than asked for.
std::shared_ptr<Session> FakeGateway::WaitForSession(std::size_t index, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  session_added_.wait_for(lock, timeout, [&] { return sessions_.size() > index || stopping_; });
  return sessions_.size() > index ? sessions_[index] : nullptr;
}

// Applies from the next dispatch on, to existing sessions too, unless a session has a handler of
// its own.
void FakeGateway::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(config_->mutex);
  config_->handler = std::move(handler);
}

void FakeGateway::SetConnectStatus(uint8_t status) {
  std::lock_guard<std::mutex> lock(config_->mutex);
  config_->connect_status = status;
}

void FakeGateway::SetDefaultReplyData(uint16_t command, Bytes data) {
  std::lock_guard<std::mutex> lock(config_->mutex);
  config_->reply_data[command] = std::move(data);
}

// Only sessions accepted afterwards are affected.
void FakeGateway::SetReadOnAccept(bool read) {
  std::lock_guard<std::mutex> lock(config_->mutex);
  config_->read_on_accept = read;
}

}  // namespace korvane::test

/*
 * Serves a loopback TCP peer on a thread of its own that answers request telegrams with a reply of
 * the same command plus kReplyBit and the same id, so benchmarks can set a client against a peer
 * that does little work. Start binds the first port that is free, searching the index downwards,
 * then starts the thread and returns once that thread has stored its kernel thread id. Run serves
 * the listening socket, a wake pipe and all connections from one epoll loop. Other threads reach
 * it only through one-byte wake messages and through the client-close count guarded by mutex_ and
 * closed_cv_.
 */
#include "echo_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <vector>

#include "telegram.h"

namespace korvane::bench {
namespace {

// Wake-pipe bytes: Run stops on kWakeStop, and on kWakeDisconnect it sends a disconnect request to
// every open connection.
constexpr char kWakeStop = 's';
constexpr char kWakeDisconnect = 'd';
constexpr uint16_t kGatewayDisconnectId = 0x4242;

struct Connection {
  int fd = -1;
  Bytes in;
};

// Sends until every byte is out and retries after EINTR; MSG_NOSIGNAL turns a closed peer into an
// error rather than SIGPIPE. Only a failure writes *ok, so callers set it to true first.
void SendAll(int fd, const Bytes& bytes, bool* ok) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *ok = false;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Answers one whole frame; false when the connection is to be closed afterwards.
bool Answer(int fd, const uint8_t* frame, std::size_t size, Bytes* payload, bool* ok) {
  if (size < kFrameOverhead) return true;
  // The frame layout as read here: the length at offset 0, the command at 2, the id at 4, and the
  // payload from 6 on.
  const uint16_t command = ReadLE16(frame + 2);
  const uint16_t id = ReadLE16(frame + 4);
  // Replies from the client, such as its confirmation of a gateway disconnect request, get no
  // answer.
  if (command & kReplyBit) return true;
  const uint8_t* p = frame + 6;
  const std::size_t n = size - kFrameOverhead;
  payload->assign(1, 0);
  // The count of a read request sits at payload offset 2 and is answered with the bytes 0, 1, ...,
  // count - 1, so a count of 8 yields 0 to 7.
  if (command == kCmdRead && n >= 4) {
    const uint16_t count = ReadLE16(p + 2);
    for (uint16_t i = 0; i < count; ++i) payload->push_back(static_cast<uint8_t>(i));
  } else if (command == kCmdWrite && n >= 2) {
    const auto written = static_cast<uint16_t>(n - 2);
    payload->push_back(static_cast<uint8_t>(written));
    payload->push_back(static_cast<uint8_t>(written >> 8));
  }
  SendAll(fd, MakeTelegram(static_cast<uint16_t>(command | kReplyBit), id, payload->data(), payload->size()), ok);
  return command != kCmdDisconnect;
}

}  // namespace

EchoGateway::~EchoGateway() { Stop(); }

bool EchoGateway::Start(int first_port_index) {
  if (pipe(wake_pipe_) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The port is 5000 + 100 * index, and the loop ends at the first index that binds and listens:
  // 97 tries 14700, then 14600, and so on down to index 1.
  for (int index = first_port_index; index >= 1 && listen_fd_ < 0; --index) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(5000 + 100 * index));
    // Binding is the test for a free port: no other process can take it from us afterwards.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 512) == 0) {
      listen_fd_ = fd;
      port_index_ = index;
    } else {
      close(fd);
    }
  }
  if (listen_fd_ < 0) {
    error_ = "no free port 5000 + 100 * index on 127.0.0.1";
    return false;
  }
  // Start waits on this promise so that tid() is set when it returns; callers pin the gateway
  // thread by that id right away.
  std::promise<void> started;
  std::future<void> running = started.get_future();
  thread_ = std::thread([this, &started] {
    tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    started.set_value();
    Run();
  });
  running.wait();
  native_ = thread_.native_handle();
  return true;
}

// Wakes Run with kWakeStop and joins it, then closes the descriptors and sets them to -1. A second
// call, as from the destructor, finds nothing left to do.
void EchoGateway::Stop() {
  if (thread_.joinable()) {
    Wake(kWakeStop);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Reads the gateway thread's own CPU clock; it gives 0 while no thread runs or when the clock
// cannot be read.
double EchoGateway::CpuSeconds() const {
  clockid_t clock;
  timespec ts{};
  if (!thread_.joinable() || pthread_getcpuclockid(native_, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
    return 0.0;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void EchoGateway::RequestDisconnectAll() { Wake(kWakeDisconnect); }

uint64_t EchoGateway::ClosedByClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_by_client_;
}

bool EchoGateway::WaitClosedByClient(uint64_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return closed_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed_by_client_ >= count; });
}

void EchoGateway::Wake(char what) {
  while (write(wake_pipe_[1], &what, 1) < 0 && errno == EINTR) {
  }
}

void EchoGateway::Run() {
  // epoll, so that the cost of an answer does not grow with the number of connections.
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  const auto watch = [ep](int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event) == 0;
  };
  watch(wake_pipe_[0]);
  watch(listen_fd_);
  // Indexed by descriptor number and grown to the largest accepted descriptor plus one; empty
  // slots are null.
  std::vector<std::unique_ptr<Connection>> connections;  // by descriptor
  Bytes payload;
  uint8_t chunk[16384];
  epoll_event events[64];
  bool running = true;
  while (running) {
    const int ready = epoll_wait(ep, events, 64, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    uint64_t closed_now = 0;
    for (int e = 0; e < ready && running; ++e) {
      const int fd = events[e].data.fd;
      if (fd == wake_pipe_[0]) {
        char what = 0;
        if (read(wake_pipe_[0], &what, 1) == 1 && what == kWakeStop) running = false;
        if (what == kWakeDisconnect) {
          const Bytes request = MakeTelegram(kCmdDisconnect, kGatewayDisconnectId, nullptr, 0);
          for (const auto& c : connections) {
            bool ok = true;
            if (c) SendAll(c->fd, request, &ok);
          }
        }
        continue;
      }
      if (fd == listen_fd_) {
        const int accepted = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        const int one = 1;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connections.size() <= static_cast<std::size_t>(accepted)) connections.resize(accepted + 1);
        connections[accepted].reset(new Connection{accepted, {}});
        if (!watch(accepted)) {
          close(accepted);
          connections[accepted].reset();
        }
        continue;
      }
      if (static_cast<std::size_t>(fd) >= connections.size() || !connections[fd]) continue;
      Connection& c = *connections[fd];
      const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      // The descriptors are level-triggered, so the next epoll_wait reports an interrupted recv
      // again.
      if (n < 0 && errno == EINTR) continue;
      bool keep = n > 0;
      // A zero or failed recv counts as closed by the client. A close after a disconnect request,
      // or after a failed send, does not count.
      if (!keep) ++closed_now;
      if (keep) {
        c.in.insert(c.in.end(), chunk, chunk + n);
        std::size_t pos = 0;
        while (keep && c.in.size() - pos >= 2) {
          // The length field counts the bytes after itself, so a field of 12 means a 14-byte
          // frame.
          const std::size_t size = std::size_t{ReadLE16(&c.in[pos])} + 2;
          if (c.in.size() - pos < size) break;
          bool ok = true;
          keep = Answer(c.fd, &c.in[pos], size, &payload, &ok) && ok;
          pos += size;
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
      }
      if (!keep) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        connections[fd].reset();
      }
    }
    // The count rises once per batch under the mutex, which wakes WaitClosedByClient.
    if (closed_now) {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_by_client_ += closed_now;
      closed_cv_.notify_all();
    }
  }
  for (const auto& c : connections) {
    if (c) close(c->fd);
  }
  close(ep);
}

}  // namespace korvane::bench

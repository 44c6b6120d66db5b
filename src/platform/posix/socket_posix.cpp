/*
 * Implements the platform socket functions on POSIX sockets and poll. Calls interrupted by a
 * signal are retried, sends pass MSG_NOSIGNAL, and would-block results come back as kWouldBlock.
 * RecvWait takes its time limit from the socket's SO_RCVTIMEO instead of a separate poll.
 * SetStreamOptions sets that limit to 1000 ms, RecvWait switches it to a power-of-two step of the
 * caller's time left, and Close forgets the recorded step so that a reused descriptor number
 * starts unknown. Poll converts entries to pollfd records and keeps one monotonic deadline across
 * interruptions.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/address_list.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace korvane::platform {

namespace {

// A blocking receive waits at most the socket's receive time-out (SO_RCVTIMEO), so RecvWait
// waits in recv itself, with no poll before it. The time-out is one step of a ladder below
// the time left (1000, 500, 250, ... ms), so that a device's time-out gives the same step
// call after call and the setting seldom changes; each descriptor's current step is
// remembered here. A wait longer than its step returns kWouldBlock after it and the caller
// waits again for the rest.
constexpr int kMaxReceiveStepMs = 1000;
// Descriptors at or above this number have no entry, so their time-out is set on every RecvWait.
constexpr int kRememberedDescriptors = 16384;
// Indexed by descriptor number; 0 (the static initial value, also stored by Close) means no step
// is known.
std::atomic<int> g_receive_step[kRememberedDescriptors];

// Halves from 1000 until the step is not above the time left: 300 ms gives 250, 1200 gives 1000,
// and 1 gives 1.
int ReceiveStep(int timeout_ms) {
  int step = kMaxReceiveStepMs;
  while (step > timeout_ms) step /= 2;
  return step;
}

// One recv, resumed after a signal: the count, 0 at the end of the stream, kWouldBlock when
// nothing came (at once, or within the receive time-out), -1 on error.
long ReceiveOnce(int fd, uint8_t* bytes, std::size_t count, int flags) {
  for (;;) {
    const ssize_t n = recv(fd, bytes, count, flags);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    if (errno != EINTR) return -1;
  }
}

bool SetReceiveTimeout(int fd, int milliseconds) {
  timeval tv{};
  // Example: 250 ms gives 0 s and 250000 us, and 1000 ms gives 1 s and 0 us.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

bool SocketsStartup() { return true; }
void SocketsCleanup() {}

int Resolve(const char* host, const char* port, std::vector<ResolvedAddress>* out) {
  addrinfo hints{};
  // The family is left zero, so addresses of any family come back, limited to stream sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host, port, &hints, &list);
  // On failure the return value is the getaddrinfo code itself.
  if (rc != 0) {
    errno = EHOSTUNREACH;
    return rc;
  }
  CopyAddressList(list, out);
  freeaddrinfo(list);
  return 0;
}

SocketHandle OpenSocket(const ResolvedAddress& address) {
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
  const int fd = socket(address.family, address.socket_type | SOCK_CLOEXEC, address.protocol);
  return fd < 0 ? kInvalidSocket : fd;
}

bool SetNonBlocking(SocketHandle socket, bool non_blocking) {
  const int fd = static_cast<int>(socket);
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  // Reads the current flags first so that only O_NONBLOCK changes.
  return fcntl(fd, F_SETFL, non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

ConnectStart StartConnect(SocketHandle socket, const SocketAddress& address) {
  const int rc = connect(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(address.bytes),
                         static_cast<socklen_t>(address.length));
  if (rc == 0) return ConnectStart::kConnected;
  // EINPROGRESS is what a non-blocking socket reports while the handshake continues; the outcome
  // is read later through PendingError.
  return errno == EINPROGRESS ? ConnectStart::kInProgress : ConnectStart::kFailed;
}

int PendingError(SocketHandle socket) {
  int error = 0;
  socklen_t len = sizeof error;
  // If the query itself fails, its errno is returned as the error.
  if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

bool SetStreamOptions(SocketHandle socket) {
  const int fd = static_cast<int>(socket);
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return false;
  // The result is ignored because TCP_NODELAY is best effort.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetReceiveTimeout(fd, kMaxReceiveStepMs);
  // Records the step just set, so a RecvWait with 1000 ms or more left makes no setsockopt call.
  if (fd < kRememberedDescriptors) g_receive_step[fd].store(kMaxReceiveStepMs);
  return true;
}

int Poll(PollEntry* entries, std::size_t count, int timeout_ms) {
  pollfd fds[64];
  // More entries than the fixed array holds are refused with -1 before any wait.
  if (count > 64) return -1;
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = static_cast<int>(entries[i].socket);
    fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) | (entries[i].want_write ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  // An absolute deadline, so a wait resumed after EINTR waits only for the remainder.
  const int64_t deadline = MonotonicMicros() + static_cast<int64_t>(timeout_ms) * 1000;
  int rc;
  for (;;) {
    const int64_t left_us = deadline - MonotonicMicros();
    // Round up so that the wait never ends before the deadline.
    const int left_ms = left_us <= 0 ? 0 : static_cast<int>((left_us + 999) / 1000);
    // Example: 1500 us left gives a 2 ms poll; a passed deadline polls with 0, which still reports
    // descriptors that are ready.
    rc = poll(fds, static_cast<nfds_t>(count), left_ms);
    if (rc >= 0 || errno != EINTR) break;
  }
  // A time-out (0) or a failure (-1) is passed through, and the entries' result fields are left as
  // they were.
  if (rc <= 0) return rc;
  int ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const short re = fds[i].revents;
    // A hang-up counts as ready for a reader, so its next receive sees it; for a write-only entry
    // it counts as failed.
    entries[i].ready = (re & fds[i].events) != 0 || (entries[i].want_read && (re & POLLHUP) != 0);
    entries[i].failed = (re & (POLLERR | POLLNVAL)) != 0 || (!entries[i].want_read && (re & POLLHUP) != 0);
    if (entries[i].ready || entries[i].failed) ++ready;
  }
  return ready;
}

long Send(SocketHandle socket, const uint8_t* bytes, std::size_t count) {
  for (;;) {
    // Blocks until the socket takes some bytes; any error other than EINTR gives -1 with errno
    // set.
    const ssize_t n = send(static_cast<int>(socket), bytes, count, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long SendNow(SocketHandle socket, const uint8_t* bytes, std::size_t count) {
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking whatever the descriptor's mode.
    const ssize_t n = send(static_cast<int>(socket), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    if (errno != EINTR) return -1;
  }
}

long RecvWait(SocketHandle socket, uint8_t* bytes, std::size_t count, int timeout_ms) {
  // A zero or negative time becomes a plain non-blocking receive.
  if (timeout_ms <= 0) return RecvNow(socket, bytes, count);
  const int fd = static_cast<int>(socket);
  const int step = ReceiveStep(timeout_ms);
  // Only the thread that receives from a socket changes its entry.
  if (fd >= kRememberedDescriptors || g_receive_step[fd].load(std::memory_order_relaxed) != step) {
    // setsockopt runs only when the step differs from the recorded one. A 300 ms device time-out
    // asks for 250 on every call, so after the first call nothing is set.
    if (!SetReceiveTimeout(fd, step)) return -1;
    if (fd < kRememberedDescriptors) g_receive_step[fd].store(step, std::memory_order_relaxed);
  }
  return ReceiveOnce(fd, bytes, count, 0);
}

long RecvNow(SocketHandle socket, uint8_t* bytes, std::size_t count) {
  return ReceiveOnce(static_cast<int>(socket), bytes, count, MSG_DONTWAIT);
}

long Recv(SocketHandle socket, uint8_t* bytes, std::size_t count) {
  for (;;) {
    // Unlike RecvNow and RecvWait, a would-block or time-out error comes back as -1, not
    // kWouldBlock.
    const ssize_t n = recv(static_cast<int>(socket), bytes, count, 0);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

void Shutdown(SocketHandle socket) { shutdown(static_cast<int>(socket), SHUT_RDWR); }

void Close(SocketHandle socket) {
  const int fd = static_cast<int>(socket);
  // The next socket under this number starts with its time-out unknown.
  if (fd >= 0 && fd < kRememberedDescriptors) g_receive_step[fd].store(0);
  close(fd);
}

bool PeerAddress(SocketHandle socket, SocketAddress* out) {
  socklen_t len = sizeof out->bytes;
  // Zeroed first, so bytes past the reported length read as zero.
  std::memset(out->bytes, 0, sizeof out->bytes);
  if (getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(out->bytes), &len) != 0) {
    out->length = 0;
    return false;
  }
  out->length = static_cast<int>(len);
  return true;
}

bool NumericHost(const SocketAddress& address, std::string* text) {
  sockaddr_storage storage{};
  // Copies no more than either buffer holds.
  std::memcpy(&storage, address.bytes, sizeof storage < sizeof address.bytes ? sizeof storage : sizeof address.bytes);
  char host[65] = {};
  socklen_t len;
  // Rebuilds the address with only its family and address set, so the port and the other fields
  // are zero and getnameinfo formats the host alone.
  if (storage.ss_family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
    std::memcpy(&storage, &in, sizeof in);
    len = sizeof in;
  } else if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
    std::memcpy(&storage, &in6, sizeof in6);
    len = sizeof in6;
  } else {
    return false;
  }
  // A formatting failure still returns true, with empty text.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    host[0] = '\0';
  *text = host;
  return true;
}

}  // namespace korvane::platform

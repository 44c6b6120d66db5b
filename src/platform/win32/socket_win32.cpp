#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/address_list.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/win32/loader_state.h"

namespace korvane::platform {

namespace {

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Sockets that Shutdown has ended and Close has not yet released. A local shutdown does
// not wake a select or a recv that waits already; Shutdown cancels them, and where a
// cancel does not reach a select, Poll's short slices look here in between. Lock-free: a process detach may run after ExitProcess has ended
// threads wherever they were. 0 marks a free slot; no socket has that value.
constexpr int kShutdownSlots = 256;
constexpr SocketHandle kFreeSlot = 0;
std::atomic<SocketHandle> g_shut_down[kShutdownSlots];

void ForgetShutDown(SocketHandle socket) {
  for (auto& slot : g_shut_down) {
    SocketHandle expected = socket;
    slot.compare_exchange_strong(expected, kFreeSlot);
  }
}

bool IsShutDown(SocketHandle socket) {
  for (const auto& slot : g_shut_down) {
    if (slot.load() == socket) return true;
  }
  return false;
}

void MarkShutDown(SocketHandle socket) {
  if (IsShutDown(socket)) return;  // a socket may be shut down more than once
  for (auto& slot : g_shut_down) {
    SocketHandle expected = kFreeSlot;
    if (slot.compare_exchange_strong(expected, socket)) return;
  }
  // All slots taken: the shutdown itself still ends the connection; Poll then relies on it.
}

constexpr int kPollSliceMs = 50;
constexpr int kReceiveSliceMs = 250;
constexpr int kSendLimitMs = 2000;

void SetTimeout(SocketHandle socket, int option, int milliseconds) {
  const DWORD value = static_cast<DWORD>(milliseconds);
  setsockopt(Native(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value);
}

// The receive time-out that each connected socket has now, so that RecvWait sets it only
// when it changes: a setsockopt is a kernel call. Lock-free like the shutdown slots; only
// the one thread that receives from a socket changes its entry. A socket that finds no free
// entry has its time-out set for every wait.
struct ReceiveTimeout {
  std::atomic<SocketHandle> socket{kFreeSlot};
  std::atomic<int> milliseconds{0};
};
constexpr std::size_t kTimeoutSlots = 1024;
ReceiveTimeout g_receive_timeouts[kTimeoutSlots];

// Socket handles are multiples of 4; the search starts where the handle points and wraps.
std::size_t HomeSlot(SocketHandle socket) { return (static_cast<std::size_t>(socket) >> 2) % kTimeoutSlots; }

ReceiveTimeout* FindReceiveTimeout(SocketHandle socket) {
  const std::size_t home = HomeSlot(socket);
  for (std::size_t i = 0; i < kTimeoutSlots; ++i) {
    ReceiveTimeout& entry = g_receive_timeouts[(home + i) % kTimeoutSlots];
    if (entry.socket.load() == socket) return &entry;
  }
  return nullptr;
}

void RecordReceiveTimeout(SocketHandle socket, int milliseconds) {
  ReceiveTimeout* entry = FindReceiveTimeout(socket);
  for (std::size_t i = 0; entry == nullptr && i < kTimeoutSlots; ++i) {
    ReceiveTimeout& candidate = g_receive_timeouts[(HomeSlot(socket) + i) % kTimeoutSlots];
    SocketHandle expected = kFreeSlot;
    if (candidate.socket.compare_exchange_strong(expected, socket)) entry = &candidate;
  }
  if (entry != nullptr) entry->milliseconds.store(milliseconds);
}

void ForgetReceiveTimeout(SocketHandle socket) {
  if (ReceiveTimeout* entry = FindReceiveTimeout(socket)) {
    SocketHandle expected = socket;
    entry->socket.compare_exchange_strong(expected, kFreeSlot);
  }
}

// The receive time-out for a wait of timeout_ms (>= 1): the longest step of a short ladder
// that the wait allows, so that a device's time-out gives the same value call after call
// (the time left drifts by a millisecond or two) and the setting rarely changes. A wait
// longer than one step returns kWouldBlock after it and the caller waits for the rest.
int ReceiveStep(int timeout_ms) {
  int step = kReceiveSliceMs;
  while (step > timeout_ms) step /= 2;
  return step;
}

// One recv: the count, or SOCKET_ERROR with the socket error in *error.
int ReceiveOnce(SocketHandle socket, uint8_t* bytes, std::size_t count, int* error) {
  const int n = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
  const int got = recv(Native(socket), reinterpret_cast<char*>(bytes), n, 0);
  *error = got == SOCKET_ERROR ? WSAGetLastError() : 0;
  return got;
}

// A receive error as the shim reports it. A socket that Shutdown ended reads as the end of
// the stream, as on POSIX: Winsock reports the shutdown, or the wait that Shutdown cancelled.
long ReceiveError(int error) {
  if (error == WSAESHUTDOWN || error == WSA_OPERATION_ABORTED) return 0;
  if (error == WSAEWOULDBLOCK || error == WSAETIMEDOUT) return kWouldBlock;
  return -1;
}

}  // namespace

bool SocketsStartup() {
  WSADATA data;
  return WSAStartup(0x0002, &data) == 0;  // version 2.0
}

void SocketsCleanup() {
  // Winsock is not to be stopped from a DLL entry point (it may unload its helper DLLs under
  // the loader lock). During a detach the start-up is left counted: an ending process does
  // not need it, and an unloaded DLL's reference to ws2_32 goes with it.
  if (win32::CurrentLoaderState() != win32::LoaderState::kRunning) return;
  WSACleanup();
}

int Resolve(const char* host, const char* port, std::vector<ResolvedAddress>* out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host, port, &hints, &list);
  if (rc != 0) {
    WSASetLastError(rc);
    return rc;
  }
  CopyAddressList(list, out);
  freeaddrinfo(list);
  return 0;
}

SocketHandle OpenSocket(const ResolvedAddress& address) {
  const SOCKET s = socket(address.family, address.socket_type, address.protocol);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Child processes of the host must not inherit the gateway connection.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

bool SetNonBlocking(SocketHandle socket, bool non_blocking) {
  u_long value = non_blocking ? 1 : 0;
  return ioctlsocket(Native(socket), FIONBIO, &value) == 0;
}

ConnectStart StartConnect(SocketHandle socket, const SocketAddress& address) {
  if (connect(Native(socket), reinterpret_cast<const sockaddr*>(address.bytes), address.length) == 0)
    return ConnectStart::kConnected;
  return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::kInProgress : ConnectStart::kFailed;
}

int PendingError(SocketHandle socket) {
  int error = 0;
  int len = sizeof error;
  if (getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
    return WSAGetLastError();
  return error;
}

bool SetStreamOptions(SocketHandle socket) {
  const DWORD one = 1;
  const char* value = reinterpret_cast<const char*>(&one);
  if (setsockopt(Native(socket), SOL_SOCKET, SO_KEEPALIVE, value, sizeof one) != 0) return false;
  setsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY, value, sizeof one);
  // A blocking receive ends after one slice at the latest, so RecvWait can wait in recv
  // itself; a sender whose peer stopped reading gives up after its own bound.
  SetTimeout(socket, SO_RCVTIMEO, kReceiveSliceMs);
  RecordReceiveTimeout(socket, kReceiveSliceMs);
  SetTimeout(socket, SO_SNDTIMEO, kSendLimitMs);
  return true;
}

int Poll(PollEntry* entries, std::size_t count, int timeout_ms) {
  // An fd_set holds at most FD_SETSIZE (64) sockets.
  if (count == 0 || count > FD_SETSIZE) return -1;
  const int64_t deadline = MonotonicMicros() + static_cast<int64_t>(timeout_ms) * 1000;
  for (;;) {
    int ready = 0;
    for (std::size_t i = 0; i < count; ++i) {
      entries[i].ready = false;
      entries[i].failed = false;
      if (IsShutDown(entries[i].socket)) {
        // As a shut-down socket reads on POSIX: end of stream for a reader, hang-up otherwise.
        entries[i].ready = entries[i].want_read;
        entries[i].failed = !entries[i].want_read;
        ++ready;
      }
    }
    if (ready > 0) return ready;

    fd_set read_set;
    fd_set write_set;
    fd_set error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    for (std::size_t i = 0; i < count; ++i) {
      const SOCKET s = Native(entries[i].socket);
      if (entries[i].want_read) FD_SET(s, &read_set);
      if (entries[i].want_write) FD_SET(s, &write_set);
      // A failed non-blocking connect is reported in the error set, not the write set.
      FD_SET(s, &error_set);
    }
    const int64_t left_us = deadline - MonotonicMicros();
    // Round up so that the wait never ends before the deadline.
    int64_t slice_ms = left_us <= 0 ? 0 : (left_us + 999) / 1000;
    if (slice_ms > kPollSliceMs) slice_ms = kPollSliceMs;
    timeval tv{static_cast<long>(slice_ms / 1000), static_cast<long>(slice_ms % 1000) * 1000};
    const int rc = select(0, &read_set, &write_set, &error_set, &tv);
    if (rc == SOCKET_ERROR) {
      // Shutdown cancels a wait on its socket; the next pass reports that socket as ended.
      bool ended = false;
      for (std::size_t i = 0; i < count; ++i) ended = ended || IsShutDown(entries[i].socket);
      if (!ended) return -1;
      continue;
    }
    if (rc > 0) {
      for (std::size_t i = 0; i < count; ++i) {
        const SOCKET s = Native(entries[i].socket);
        entries[i].ready = (entries[i].want_read && FD_ISSET(s, &read_set)) ||
                           (entries[i].want_write && FD_ISSET(s, &write_set));
        entries[i].failed = FD_ISSET(s, &error_set) != 0;
        if (entries[i].ready || entries[i].failed) ++ready;
      }
      return ready;
    }
    if (MonotonicMicros() >= deadline) return 0;
  }
}

long Send(SocketHandle socket, const uint8_t* bytes, std::size_t count) {
  // Windows sockets raise no signal on a closed connection.
  const int n = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
  const int sent = send(Native(socket), reinterpret_cast<const char*>(bytes), n, 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

long SendNow(SocketHandle socket, const uint8_t* bytes, std::size_t count) {
  // No readiness wait first: a socket with room in its send buffer takes a telegram at once,
  // blocking or not. A non-blocking socket that is full says so; a blocking one waits for room
  // at most its send time-out, after which the connection is in an unknown state.
  const int n = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
  const int sent = send(Native(socket), reinterpret_cast<const char*>(bytes), n, 0);
  if (sent != SOCKET_ERROR) return sent;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

long RecvNow(SocketHandle socket, uint8_t* bytes, std::size_t count) {
  // Works in either mode: recv only when bytes are there, or when the socket reads as ready
  // with none (the end of the stream or an error), which recv then reports without waiting.
  u_long waiting = 0;
  if (ioctlsocket(Native(socket), FIONREAD, &waiting) != 0) return -1;
  if (waiting == 0) {
    if (IsShutDown(socket)) return 0;
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(Native(socket), &read_set);
    timeval now{0, 0};
    const int rc = select(0, &read_set, nullptr, nullptr, &now);
    if (rc == SOCKET_ERROR) return -1;
    if (rc == 0) return kWouldBlock;
  } else if (count > waiting) {
    count = waiting;
  }
  int error = 0;
  const int got = ReceiveOnce(socket, bytes, count, &error);
  return got == SOCKET_ERROR ? ReceiveError(error) : got;
}

long RecvWait(SocketHandle socket, uint8_t* bytes, std::size_t count, int timeout_ms) {
  if (timeout_ms <= 0) return RecvNow(socket, bytes, count);
  if (IsShutDown(socket)) return 0;
  // The wait happens in recv itself, bounded by the socket's receive time-out, so that
  // Shutdown (which cancels it) ends it at once.
  const int step = ReceiveStep(timeout_ms);
  ReceiveTimeout* known = FindReceiveTimeout(socket);
  if (known == nullptr || known->milliseconds.load() != step) {
    SetTimeout(socket, SO_RCVTIMEO, step);
    if (known != nullptr) known->milliseconds.store(step);
  }
  int error = 0;
  const int got = ReceiveOnce(socket, bytes, count, &error);
  if (got != SOCKET_ERROR) return got;
  if (error != WSAEWOULDBLOCK) return ReceiveError(error);
  // The socket is non-blocking (a read watch has it): wait for it to become readable.
  PollEntry entry;
  entry.socket = socket;
  entry.want_read = true;
  const int rc = Poll(&entry, 1, step);
  if (rc < 0) return -1;
  if (rc == 0) return kWouldBlock;
  return RecvNow(socket, bytes, count);
}

long Recv(SocketHandle socket, uint8_t* bytes, std::size_t count) {
  int error = 0;
  const int got = ReceiveOnce(socket, bytes, count, &error);
  if (got != SOCKET_ERROR) return got;
  const long reported = ReceiveError(error);
  return reported == kWouldBlock ? -1 : reported;
}

void Shutdown(SocketHandle socket) {
  MarkShutDown(socket);
  shutdown(Native(socket), SD_BOTH);
  // A local shutdown does not end a receive that is already waiting; cancelling the
  // socket's pending operations does, whichever thread waits.
  CancelIoEx(reinterpret_cast<HANDLE>(Native(socket)), nullptr);
}

void Close(SocketHandle socket) {
  // Forget first: the number may be handed to a new socket as soon as it is closed.
  ForgetShutDown(socket);
  ForgetReceiveTimeout(socket);
  closesocket(Native(socket));
}

bool PeerAddress(SocketHandle socket, SocketAddress* out) {
  int len = sizeof out->bytes;
  std::memset(out->bytes, 0, sizeof out->bytes);
  if (getpeername(Native(socket), reinterpret_cast<sockaddr*>(out->bytes), &len) != 0) {
    out->length = 0;
    return false;
  }
  out->length = len;
  return true;
}

bool NumericHost(const SocketAddress& address, std::string* text) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes, sizeof storage < sizeof address.bytes ? sizeof storage : sizeof address.bytes);
  int len;
  // Only family and address: the text leaves out port, flow information and scope.
  if (storage.ss_family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
    std::memset(&storage, 0, sizeof storage);
    std::memcpy(&storage, &in, sizeof in);
    len = sizeof in;
  } else if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
    std::memset(&storage, 0, sizeof storage);
    std::memcpy(&storage, &in6, sizeof in6);
    len = sizeof in6;
  } else {
    return false;
  }
  char host[65] = {};
  const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&storage), len, host, sizeof host, nullptr, 0,
                             NI_NUMERICHOST);
  WSASetLastError(rc);
  if (rc != 0) host[0] = '\0';
  *text = host;
  return true;
}

}  // namespace korvane::platform

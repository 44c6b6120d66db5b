#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/read_watch.h"

namespace korvane::platform {

// While armed, the socket signals one event for FD_READ and FD_CLOSE (and is non-blocking,
// as that registration makes it); a second event carries Wake. Disarming drops the
// registration, clears the event and makes the socket blocking again, so a blocking receive
// with the socket's own time-out works for the thread that took it over, and the sleeper is
// not woken by the bytes that thread reads. Registering again records bytes that already
// wait, which sets the event at once.
struct ReadWatch::Impl {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;  // manual reset, set by the socket while armed
  HANDLE wake = nullptr;                  // auto reset: one Wake, kept until a Wait takes it
  std::atomic<bool> armed{false};
};

ReadWatch::ReadWatch() : impl_(new Impl) {}

ReadWatch::~ReadWatch() {
  Close();
  if (impl_->readable != WSA_INVALID_EVENT) WSACloseEvent(impl_->readable);
  if (impl_->wake != nullptr) CloseHandle(impl_->wake);
}

bool ReadWatch::Open(SocketHandle socket) {
  Close();
  if (impl_->readable == WSA_INVALID_EVENT) impl_->readable = WSACreateEvent();
  if (impl_->wake == nullptr) impl_->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (impl_->readable == WSA_INVALID_EVENT || impl_->wake == nullptr) return false;
  impl_->socket = static_cast<SOCKET>(socket);
  return true;
}

void ReadWatch::Close() {
  Disarm();
  impl_->socket = INVALID_SOCKET;
}

void ReadWatch::Arm() {
  if (impl_->armed.load() || impl_->socket == INVALID_SOCKET) return;
  // Armed before the registration: a sleeper woken by it then takes the event as meant.
  impl_->armed.store(true);
  if (WSAEventSelect(impl_->socket, impl_->readable, FD_READ | FD_CLOSE) != 0) impl_->armed.store(false);
}

void ReadWatch::Disarm() {
  if (!impl_->armed.load()) return;
  impl_->armed.store(false);
  WSAEventSelect(impl_->socket, impl_->readable, 0);
  WSAResetEvent(impl_->readable);
  u_long blocking = 0;
  ioctlsocket(impl_->socket, FIONBIO, &blocking);
}

ReadWatch::Event ReadWatch::Wait(int timeout_ms) {
  const int64_t deadline = timeout_ms < 0 ? -1 : MonotonicMicros() + static_cast<int64_t>(timeout_ms) * 1000;
  for (;;) {
    DWORD wait_ms = INFINITE;
    if (deadline >= 0) {
      const int64_t left = deadline - MonotonicMicros();
      // Rounded up, so that the time-out is never early.
      wait_ms = left <= 0 ? 0 : static_cast<DWORD>((left + 999) / 1000);
    }
    const HANDLE events[2] = {impl_->wake, impl_->readable};
    const DWORD rc = WaitForMultipleObjects(2, events, FALSE, wait_ms);
    if (rc == WAIT_OBJECT_0) return Event::kWoken;
    if (rc == WAIT_OBJECT_0 + 1) {
      if (impl_->armed.load()) {
        // Clears the event together with what the socket recorded; a receive re-records
        // FD_READ when bytes remain after it.
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(impl_->socket, impl_->readable, &happened) != 0 || happened.lNetworkEvents != 0)
          return Event::kReadable;
      } else {
        // Set just before a Disarm that is clearing it now: let that finish.
        SwitchToThread();
      }
      continue;
    }
    if (rc != WAIT_TIMEOUT) return Event::kTimeout;  // the wait itself failed
    if (deadline >= 0 && MonotonicMicros() >= deadline) return Event::kTimeout;
  }
}

void ReadWatch::Wake() {
  if (impl_->wake != nullptr) SetEvent(impl_->wake);
}

}  // namespace korvane::platform

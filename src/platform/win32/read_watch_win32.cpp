#include <winsock2.h>
#include <windows.h>

#include "platform/clock.h"
#include "platform/read_watch.h"

namespace korvane::platform {

// The sleeper watches the socket through an event that the socket sets for FD_READ and
// FD_CLOSE while it is registered (which also makes it non-blocking); a second event carries
// Wake. Registering and dropping the registration are kernel calls (and the blocking mode is
// one more), too dear for every request: Disarm and Arm only mark what the owner of the
// turn wants, and the sleeper registers the socket itself once the watch has stayed armed
// for kSettleUs. Back-to-back requests therefore cost no kernel call here, and Disarm drops a
// registration (and makes the socket blocking again, for a receive with the socket's own
// time-out) only after such a pause. Bytes that arrive in the meantime (an unrequested
// telegram) are reported when the sleeper registers, kSettleUs after Arm at the latest.
//
// A sleeper without a timer (disarmed, or registered) is parked: the next Arm ends its sleep
// with a third event, so that it can register again after a Disarm. A sleeper that waits for
// the pause to end is not parked, so back-to-back Arms signal nothing.
namespace {
constexpr int64_t kSettleUs = 20000;
}  // namespace

struct ReadWatch::Impl {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;  // manual reset, set by the socket while registered
  HANDLE wake = nullptr;                  // auto reset: one Wake, kept until a Wait takes it
  HANDLE armed_event = nullptr;           // auto reset: ends a park

  SRWLOCK lock = SRWLOCK_INIT;  // guards the fields below and registering
  bool armed = false;
  bool registered = false;
  bool parked = false;
  int64_t armed_at_us = 0;
};

ReadWatch::ReadWatch() : impl_(new Impl) {}

ReadWatch::~ReadWatch() {
  Close();
  if (impl_->readable != WSA_INVALID_EVENT) WSACloseEvent(impl_->readable);
  if (impl_->wake != nullptr) CloseHandle(impl_->wake);
  if (impl_->armed_event != nullptr) CloseHandle(impl_->armed_event);
}

bool ReadWatch::Open(SocketHandle socket) {
  Close();
  if (impl_->readable == WSA_INVALID_EVENT) impl_->readable = WSACreateEvent();
  if (impl_->wake == nullptr) impl_->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (impl_->armed_event == nullptr) impl_->armed_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (impl_->readable == WSA_INVALID_EVENT || impl_->wake == nullptr || impl_->armed_event == nullptr) return false;
  AcquireSRWLockExclusive(&impl_->lock);
  impl_->socket = static_cast<SOCKET>(socket);
  ReleaseSRWLockExclusive(&impl_->lock);
  return true;
}

void ReadWatch::Close() {
  Disarm();
  AcquireSRWLockExclusive(&impl_->lock);
  impl_->socket = INVALID_SOCKET;
  ReleaseSRWLockExclusive(&impl_->lock);
}

void ReadWatch::Arm() {
  AcquireSRWLockExclusive(&impl_->lock);
  const bool unpark = !impl_->armed && impl_->socket != INVALID_SOCKET && impl_->parked;
  if (!impl_->armed && impl_->socket != INVALID_SOCKET) {
    impl_->armed = true;
    impl_->armed_at_us = MonotonicMicros();
    impl_->parked = false;
  }
  ReleaseSRWLockExclusive(&impl_->lock);
  if (unpark) SetEvent(impl_->armed_event);
}

void ReadWatch::Disarm() {
  AcquireSRWLockExclusive(&impl_->lock);
  impl_->armed = false;
  if (impl_->registered) {
    impl_->registered = false;
    WSAEventSelect(impl_->socket, impl_->readable, 0);
    WSAResetEvent(impl_->readable);
    u_long blocking = 0;
    ioctlsocket(impl_->socket, FIONBIO, &blocking);
  }
  ReleaseSRWLockExclusive(&impl_->lock);
}

ReadWatch::Event ReadWatch::Wait(int timeout_ms) {
  const int64_t deadline = timeout_ms < 0 ? -1 : MonotonicMicros() + static_cast<int64_t>(timeout_ms) * 1000;
  // Milliseconds until at_us, rounded up so that a wait never ends before it.
  const auto millis_until = [](int64_t at_us, int64_t now_us) {
    return at_us <= now_us ? DWORD{0} : static_cast<DWORD>((at_us - now_us + 999) / 1000);
  };
  for (;;) {
    HANDLE events[3] = {impl_->wake};
    DWORD count = 1;
    const int64_t now = MonotonicMicros();
    DWORD wait_ms = deadline < 0 ? INFINITE : millis_until(deadline, now);
    AcquireSRWLockExclusive(&impl_->lock);
    if (impl_->armed && !impl_->registered && now - impl_->armed_at_us >= kSettleUs) {
      // Registering records bytes that wait already, which sets the event at once.
      impl_->registered = WSAEventSelect(impl_->socket, impl_->readable, FD_READ | FD_CLOSE) == 0;
      if (!impl_->registered) impl_->armed_at_us = now;  // try again after another pause
    }
    if (impl_->armed && !impl_->registered) {
      const DWORD settle_ms = millis_until(impl_->armed_at_us + kSettleUs, now);
      if (settle_ms < wait_ms) wait_ms = settle_ms;
    } else {
      // No timer of its own: a Disarm and the Arm after it must be able to end this sleep.
      if (impl_->registered) events[count++] = impl_->readable;
      events[count++] = impl_->armed_event;
      impl_->parked = true;
    }
    ReleaseSRWLockExclusive(&impl_->lock);

    const DWORD rc = WaitForMultipleObjects(count, events, FALSE, wait_ms);
    const HANDLE signaled = rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + count ? events[rc - WAIT_OBJECT_0] : nullptr;
    if (signaled == impl_->wake || rc == WAIT_FAILED) {
      AcquireSRWLockExclusive(&impl_->lock);
      impl_->parked = false;
      ReleaseSRWLockExclusive(&impl_->lock);
      return rc == WAIT_FAILED ? Event::kTimeout : Event::kWoken;
    }
    AcquireSRWLockExclusive(&impl_->lock);
    impl_->parked = false;
    bool readable = false;
    if (signaled == impl_->readable && impl_->registered) {
      // Clears the event together with what the socket recorded; a receive records FD_READ
      // again when bytes remain after it. A failure is reported too: the reader finds it.
      WSANETWORKEVENTS happened{};
      readable = WSAEnumNetworkEvents(impl_->socket, impl_->readable, &happened) != 0 || happened.lNetworkEvents != 0;
    }
    ReleaseSRWLockExclusive(&impl_->lock);
    if (readable) return Event::kReadable;
    if (deadline >= 0 && MonotonicMicros() >= deadline) return Event::kTimeout;
  }
}

void ReadWatch::Wake() {
  if (impl_->wake != nullptr) SetEvent(impl_->wake);
}

}  // namespace korvane::platform

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/read_watch.h"

namespace korvane::platform {

// An epoll set holds the wake eventfd and the socket. Disarming asks for no events (one
// epoll_ctl that nobody notices): bytes a caller reads meanwhile never wake the sleeper.
// epoll always reports an error or a hang-up, so that is asked for one-shot: it wakes the
// sleeper once at most, never in a loop. Arming asks for bytes again, and epoll reports
// bytes that already wait.
struct ReadWatch::Impl {
  int epoll = -1;
  int wake = -1;
  int socket = -1;
  bool added = false;
  bool armed = false;

  bool Set(uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = socket;
    return epoll_ctl(epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) == 0;
  }
};

ReadWatch::ReadWatch() : impl_(new Impl) {}

ReadWatch::~ReadWatch() {
  Close();
  if (impl_->epoll >= 0) close(impl_->epoll);
  if (impl_->wake >= 0) close(impl_->wake);
}

bool ReadWatch::Open(SocketHandle socket) {
  Close();
  if (impl_->epoll < 0) {
    impl_->epoll = epoll_create1(EPOLL_CLOEXEC);
    impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->epoll < 0 || impl_->wake < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = impl_->wake;
    if (epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &event) != 0) return false;
  }
  impl_->socket = static_cast<int>(socket);
  return true;
}

void ReadWatch::Close() {
  if (impl_->added) epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, impl_->socket, nullptr);
  impl_->added = impl_->armed = false;
  impl_->socket = -1;
}

void ReadWatch::Arm() {
  if (impl_->armed || impl_->socket < 0) return;
  impl_->armed = impl_->Set(EPOLLIN | EPOLLRDHUP);
  impl_->added = impl_->added || impl_->armed;
}

void ReadWatch::Disarm() {
  if (!impl_->armed) return;
  impl_->Set(EPOLLONESHOT);
  impl_->armed = false;
}

ReadWatch::Event ReadWatch::Wait(int timeout_ms) {
  epoll_event events[2];
  for (;;) {
    const int n = epoll_wait(impl_->epoll, events, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Event::kTimeout;
    bool woken = false;
    for (int i = 0; i < n; ++i) woken = woken || events[i].data.fd == impl_->wake;
    if (woken) {
      uint64_t count = 0;
      // Consumes every Wake so far; the eventfd is non-blocking.
      if (read(impl_->wake, &count, sizeof count) < 0) count = 0;
      return Event::kWoken;
    }
    return Event::kReadable;
  }
}

void ReadWatch::Wake() {
  const uint64_t one = 1;
  if (write(impl_->wake, &one, sizeof one) < 0) {
    // The counter is full, so a wake-up is pending already.
  }
}

}  // namespace korvane::platform

#ifndef KORVANE_PLATFORM_READ_WATCH_H
#define KORVANE_PLATFORM_READ_WATCH_H

#include <memory>

#include "platform/socket.h"

namespace korvane::platform {

// The receive thread's wait for its socket. It sleeps until the socket has something to
// read (bytes, end of stream or an error) while the watch is armed, or until Wake. A caller
// that takes the socket over disarms the watch without waking the sleeper, and arms it again
// when it hands the socket back; bytes that wait at that moment are reported then (a backend
// may take a short pause first, so that back-to-back callers cost it no kernel call).
// Arm and Disarm are called only while no thread receives from the socket; Wait and Wake
// may run at any time on other threads. While armed, the socket may be non-blocking.
class ReadWatch {
 public:
  enum class Event { kReadable, kWoken, kTimeout };

  ReadWatch();
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // Watches socket, disarmed; false when the platform's objects cannot be made.
  bool Open(SocketHandle socket);
  // Forgets the socket (it is not closed); Wait reports only Wake afterwards.
  void Close();
  void Arm();
  void Disarm();
  // timeout_ms < 0 waits without limit. A Wake with nobody waiting is kept for the next Wait.
  Event Wait(int timeout_ms);
  void Wake();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::platform

#endif

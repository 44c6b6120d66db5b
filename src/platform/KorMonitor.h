#ifndef KORVANE_PLATFORM_KORMONITOR_H
#define KORVANE_PLATFORM_KORMONITOR_H

#include <cstdint>
#include <memory>

#include "platform/thread_annotations.h"

namespace korvane {

// A plain (not recursive) lock with one condition: WaitUntil releases the lock while it
// sleeps and holds it again when it returns. Every waiter re-checks its own predicate.
class KOR_CAPABILITY("monitor") CKorMonitor {
 public:
  CKorMonitor();
  ~CKorMonitor();
  CKorMonitor(const CKorMonitor&) = delete;
  CKorMonitor& operator=(const CKorMonitor&) = delete;

  void Lock() KOR_ACQUIRE();
  void Unlock() KOR_RELEASE();
  // Sleeps until NotifyAll or until the monotonic clock reaches deadline_us (< 0: no
  // limit); false once the deadline has passed. It may also return early for no reason.
  bool WaitUntil(int64_t deadline_us) KOR_REQUIRES(this);
  void NotifyAll();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class KOR_SCOPED_CAPABILITY CKorMonitorLock {
 public:
  explicit CKorMonitorLock(CKorMonitor& monitor) KOR_ACQUIRE(monitor) : monitor_(monitor) { monitor_.Lock(); }
  ~CKorMonitorLock() KOR_RELEASE() { monitor_.Unlock(); }
  CKorMonitorLock(const CKorMonitorLock&) = delete;
  CKorMonitorLock& operator=(const CKorMonitorLock&) = delete;

 private:
  CKorMonitor& monitor_;
};

}  // namespace korvane

#endif

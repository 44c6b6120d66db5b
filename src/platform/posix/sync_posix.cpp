/*
 * Implements the event, the recursive mutex and the monitor on pthreads. The event and the monitor
 * each pair a plain mutex with a condition variable whose timed waits use CLOCK_MONOTONIC, so
 * wall-clock changes do not move their deadlines. The event resets itself: Set wakes one waiter,
 * and each Wait clears the flag before it returns. The recursive mutex adds an owner id and a
 * depth on top of a plain pthread mutex. The monitor passes its waits straight to the condition
 * with absolute monotonic deadlines.
 */
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "platform/KorEvent.h"
#include "platform/KorMonitor.h"
#include "platform/KorMutex.h"

namespace korvane {

struct CKorEvent::Impl {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool signaled = false;
};

namespace {

// Now plus milliseconds, with nanoseconds carried into seconds: 5.9 s now plus 250 ms gives 6 s
// and 150000000 ns.
timespec MonotonicDeadline(uint32_t milliseconds) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(milliseconds / 1000);
  ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// A plain lock and a condition whose timed waits run on the monotonic clock.
void InitLockAndCondition(pthread_mutex_t* mutex, pthread_cond_t* cond) {
  pthread_mutex_init(mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Without this, pthread_cond_timedwait would read deadlines against CLOCK_REALTIME rather than
  // the monotonic times built here.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

void DestroyLockAndCondition(pthread_mutex_t* mutex, pthread_cond_t* cond) {
  pthread_cond_destroy(cond);
  pthread_mutex_destroy(mutex);
}

}  // namespace

CKorEvent::CKorEvent() : impl_(new Impl) { InitLockAndCondition(&impl_->mutex, &impl_->cond); }

CKorEvent::~CKorEvent() { DestroyLockAndCondition(&impl_->mutex, &impl_->cond); }

void CKorEvent::Set() {
  pthread_mutex_lock(&impl_->mutex);
  impl_->signaled = true;
  // Wakes one waiter; the flag stays set for a Wait that has not started yet.
  pthread_cond_signal(&impl_->cond);
  pthread_mutex_unlock(&impl_->mutex);
}

void CKorEvent::Reset() {
  pthread_mutex_lock(&impl_->mutex);
  impl_->signaled = false;
  pthread_mutex_unlock(&impl_->mutex);
}

bool CKorEvent::Wait(uint32_t milliseconds) {
  pthread_mutex_lock(&impl_->mutex);
  // Zero milliseconds only tests the flag and clears it.
  if (!impl_->signaled && milliseconds != 0) {
    if (milliseconds == kInfinite) {
      while (!impl_->signaled) pthread_cond_wait(&impl_->cond, &impl_->mutex);
    } else {
      // One absolute deadline: spurious wake-ups go back to waiting for the rest of it.
      const timespec deadline = MonotonicDeadline(milliseconds);
      while (!impl_->signaled) {
        if (pthread_cond_timedwait(&impl_->cond, &impl_->mutex, &deadline) == ETIMEDOUT) break;
      }
    }
  }
  const bool signaled = impl_->signaled;
  // Consuming the signal means the next Wait blocks again until another Set.
  impl_->signaled = false;
  pthread_mutex_unlock(&impl_->mutex);
  return signaled;
}

// A plain mutex made recursive by its owner and depth: a plain lock is the cheaper one, and
// only the owner ever writes the owner field with its own id, so another thread never
// reads its own id there.
struct CKorMutex::Impl {
  pthread_mutex_t mutex;
  std::atomic<pthread_t> owner{};
  unsigned depth = 0;

  bool Owned() const { return pthread_equal(owner.load(std::memory_order_relaxed), pthread_self()) != 0; }
  void Take() {
    owner.store(pthread_self(), std::memory_order_relaxed);
    depth = 1;
  }
};

CKorMutex::CKorMutex() : impl_(new Impl) { pthread_mutex_init(&impl_->mutex, nullptr); }

CKorMutex::~CKorMutex() { pthread_mutex_destroy(&impl_->mutex); }

void CKorMutex::Lock() {
  // Re-entry by the owner only raises the depth and leaves the pthread mutex alone.
  if (impl_->Owned()) {
    ++impl_->depth;
    return;
  }
  pthread_mutex_lock(&impl_->mutex);
  impl_->Take();
}

void CKorMutex::Unlock() {
  // The caller must hold the lock; each Lock or successful TryLock needs one Unlock, and only the
  // last one releases.
  if (--impl_->depth != 0) return;
  // The owner is cleared before the release, so the next thread to take the lock finds no stale
  // id.
  impl_->owner.store(pthread_t{}, std::memory_order_relaxed);
  pthread_mutex_unlock(&impl_->mutex);
}

bool CKorMutex::TryLock() {
  if (impl_->Owned()) {
    ++impl_->depth;
    return true;
  }
  // A lock held by another thread fails at once instead of waiting.
  if (pthread_mutex_trylock(&impl_->mutex) != 0) return false;
  impl_->Take();
  return true;
}

struct CKorMonitor::Impl {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

CKorMonitor::CKorMonitor() : impl_(new Impl) { InitLockAndCondition(&impl_->mutex, &impl_->cond); }

CKorMonitor::~CKorMonitor() { DestroyLockAndCondition(&impl_->mutex, &impl_->cond); }

void CKorMonitor::Lock() { pthread_mutex_lock(&impl_->mutex); }
void CKorMonitor::Unlock() { pthread_mutex_unlock(&impl_->mutex); }
void CKorMonitor::NotifyAll() { pthread_cond_broadcast(&impl_->cond); }

bool CKorMonitor::WaitUntil(int64_t deadline_us) {
  if (deadline_us < 0) {
    // An unbounded wait reports true whether or not NotifyAll woke it.
    pthread_cond_wait(&impl_->cond, &impl_->mutex);
    return true;
  }
  // Splits microseconds into seconds and nanoseconds, read against the condition's monotonic
  // clock: 2500000 us gives 2 s and 500000000 ns.
  const timespec deadline{static_cast<time_t>(deadline_us / 1000000), static_cast<long>(deadline_us % 1000000) * 1000};
  return pthread_cond_timedwait(&impl_->cond, &impl_->mutex, &deadline) != ETIMEDOUT;
}

}  // namespace korvane

#include <windows.h>

#include <atomic>

#include "platform/KorEvent.h"
#include "platform/KorMonitor.h"
#include "platform/KorMutex.h"
#include "platform/clock.h"
#include "platform/win32/loader_state.h"

// Events, mutexes and the monitor live in user space: slim reader/writer locks and condition
// variables, which enter the kernel only when a thread has to sleep. None of them owns a kernel
// object, so an uncontended lock, unlock, set or wait of a pending event is a few atomics.
//
// When ExitProcess runs the detach, every other thread has been ended wherever it was, perhaps
// inside a lock. A kernel mutex would be handed on as abandoned; these locks cannot tell, so in
// that state a lock held by someone else is borrowed (the detach runs without it: nobody is
// left to race with), nothing is woken (nobody is left to wake, and a wake-up of a thread that
// no longer exists must not be waited for), an event wait takes only what is pending already
// and a monitor wait sleeps out its time (what it waits for can no longer happen).

namespace korvane {

namespace {

bool ProcessEnding() {
  return platform::win32::CurrentLoaderState() == platform::win32::LoaderState::kProcessEnding;
}

// Milliseconds for a kernel wait that ends at or after deadline_us, rounded up.
DWORD MillisUntil(int64_t deadline_us) {
  const int64_t left = deadline_us - platform::MonotonicMicros();
  if (left <= 0) return 0;
  const int64_t ms = (left + 999) / 1000;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

// ---- CKorEvent: a flag, and a lock with a condition for the threads that sleep on it.

struct CKorEvent::Impl {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
  std::atomic<bool> signaled{false};
  std::atomic<int> sleepers{0};
};

CKorEvent::CKorEvent() : impl_(new Impl) {}

CKorEvent::~CKorEvent() = default;

void CKorEvent::Set() {
  // The sleeper counts itself under the lock before it looks at the flag, and the setter
  // raises the flag before it counts sleepers (both sequentially consistent): either the
  // sleeper sees the flag or the setter sees the sleeper. A set with no sleeper stays user-space.
  impl_->signaled.store(true);
  if (impl_->sleepers.load() == 0 || ProcessEnding()) return;
  // Taking the lock once means a sleeper that counted itself is now asleep or has seen the flag.
  AcquireSRWLockExclusive(&impl_->lock);
  ReleaseSRWLockExclusive(&impl_->lock);
  WakeConditionVariable(&impl_->wake);
}

void CKorEvent::Reset() { impl_->signaled.store(false); }

bool CKorEvent::Wait(uint32_t milliseconds) {
  if (impl_->signaled.exchange(false)) return true;
  // When the process is ending no other thread is left to signal: take a pending Set only.
  if (milliseconds == 0 || ProcessEnding()) return false;
  const bool forever = milliseconds == kInfinite;
  const int64_t deadline = platform::MonotonicMicros() + static_cast<int64_t>(milliseconds) * 1000;
  bool got = false;
  AcquireSRWLockExclusive(&impl_->lock);
  impl_->sleepers.fetch_add(1);
  for (;;) {
    if (impl_->signaled.exchange(false)) {
      got = true;
      break;
    }
    // Kernel waits are timed in scheduler ticks and may end a little early; the deadline on
    // the monotonic clock and a wait for the rest make sure a time-out is never early.
    const DWORD wait_ms = forever ? INFINITE : MillisUntil(deadline);
    if (!forever && wait_ms == 0) break;
    SleepConditionVariableSRW(&impl_->wake, &impl_->lock, wait_ms, 0);
  }
  impl_->sleepers.fetch_sub(1);
  ReleaseSRWLockExclusive(&impl_->lock);
  return got;
}

// ---- CKorMutex: a slim lock made recursive by an owner and a depth.

struct CKorMutex::Impl {
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<DWORD> owner{0};  // thread id of the holder; 0 (no thread has it) when free
  unsigned depth = 0;           // written by the holder only
  bool borrowed = false;        // held while the process ends without the slim lock
};

CKorMutex::CKorMutex() : impl_(new Impl) {}

CKorMutex::~CKorMutex() = default;

void CKorMutex::Lock() {
  const DWORD me = GetCurrentThreadId();
  // Only this thread ever stores its own id, so reading it back means this thread holds it.
  if (impl_->owner.load(std::memory_order_relaxed) == me) {
    ++impl_->depth;
    return;
  }
  if (!TryAcquireSRWLockExclusive(&impl_->lock)) {
    if (ProcessEnding()) {
      impl_->borrowed = true;  // the holder was ended by ExitProcess and never lets go
    } else {
      AcquireSRWLockExclusive(&impl_->lock);
    }
  }
  impl_->owner.store(me, std::memory_order_relaxed);
  impl_->depth = 1;
}

void CKorMutex::Unlock() {
  if (--impl_->depth > 0) return;
  impl_->owner.store(0, std::memory_order_relaxed);
  if (impl_->borrowed) {
    impl_->borrowed = false;
    return;
  }
  ReleaseSRWLockExclusive(&impl_->lock);
}

bool CKorMutex::TryLock() {
  const DWORD me = GetCurrentThreadId();
  if (impl_->owner.load(std::memory_order_relaxed) == me) {
    ++impl_->depth;
    return true;
  }
  if (!TryAcquireSRWLockExclusive(&impl_->lock)) {
    if (!ProcessEnding()) return false;
    impl_->borrowed = true;
  }
  impl_->owner.store(me, std::memory_order_relaxed);
  impl_->depth = 1;
  return true;
}

// ---- CKorMonitor: a slim lock and one condition variable.

struct CKorMonitor::Impl {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  bool borrowed = false;  // held while the process ends without the slim lock
};

CKorMonitor::CKorMonitor() : impl_(new Impl) {}

CKorMonitor::~CKorMonitor() = default;

void CKorMonitor::Lock() {
  if (TryAcquireSRWLockExclusive(&impl_->lock)) return;
  if (ProcessEnding()) {
    impl_->borrowed = true;
    return;
  }
  AcquireSRWLockExclusive(&impl_->lock);
}

void CKorMonitor::Unlock() {
  if (impl_->borrowed) {
    impl_->borrowed = false;
    return;
  }
  ReleaseSRWLockExclusive(&impl_->lock);
}

void CKorMonitor::NotifyAll() {
  if (!ProcessEnding()) WakeAllConditionVariable(&impl_->changed);
}

bool CKorMonitor::WaitUntil(int64_t deadline_us) {
  if (ProcessEnding()) {
    // Nobody is left to notify, and the lock may be borrowed: sleep out the time (a wait
    // without limit would never end, so it ends now), without a busy loop in the caller.
    for (DWORD ms = deadline_us < 0 ? 0 : MillisUntil(deadline_us); ms > 0; ms = MillisUntil(deadline_us)) Sleep(ms);
    return false;
  }
  if (deadline_us < 0) {
    SleepConditionVariableSRW(&impl_->changed, &impl_->lock, INFINITE, 0);
    return true;
  }
  const DWORD wait_ms = MillisUntil(deadline_us);
  if (wait_ms > 0) SleepConditionVariableSRW(&impl_->changed, &impl_->lock, wait_ms, 0);
  // A wait cut short by the tick is reported as an early return, never as the deadline.
  return platform::MonotonicMicros() < deadline_us;
}

}  // namespace korvane

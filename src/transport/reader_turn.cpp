/*
 * Decides which thread reads the socket. A caller waiting for a confirmation reads it itself
 * through Receive. The receive thread's ServeIdle reads only when no caller wants the turn and the
 * watch reports data. Enter and Leave count the wanting callers, and the watch is armed only while
 * the turn is open and nobody wants it. Received bytes go through the cutter, which hands each
 * complete frame to the sink.
 */
#include "transport/reader_turn.h"

#include "platform/clock.h"

namespace korvane {

namespace {

// Milliseconds until the deadline, rounded up so that a wait never ends before it.
int MillisUntil(int64_t deadline_us, int64_t now_us) {
  const int64_t left_us = deadline_us - now_us;
  if (left_us <= 0) return 0;
  // 1 µs left gives 1 ms, and 1500 µs gives 2 ms.
  const int64_t ms = (left_us + 999) / 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

}  // namespace

bool CReaderTurn::Open(platform::SocketHandle socket) {
  CKorMonitorLock lock(monitor_);
  // The previous run's receive thread has ended, so nobody holds the turn or reads.
  cutter_.Clear();
  socket_ = socket;
  armed_ = false;
  if (!watch_.Open(socket)) return false;
  open_ = true;
  UpdateWatch();
  return true;
}

void CReaderTurn::Close() {
  CKorMonitorLock lock(monitor_);
  if (!open_) return;
  open_ = false;
  if (holder_ == Holder::kNobody) UpdateWatch();
  watch_.Wake();
  monitor_.NotifyAll();
}

void CReaderTurn::UpdateWatch() {
  const bool on = open_ && wanting_ == 0;
  // Arms or disarms only on a change, so armed_ keeps matching the watch's state.
  if (on == armed_) return;
  if (on) {
    watch_.Arm();
  } else {
    watch_.Disarm();
  }
  armed_ = on;
}

void CReaderTurn::Release() {
  holder_ = Holder::kNobody;
  UpdateWatch();
  if (sleepers_ > 0) monitor_.NotifyAll();
}

void CReaderTurn::Deliver(long received) {
  if (received == platform::kWouldBlock) return;
  if (received <= 0) {
    // Nothing more can come: the run ends here, whoever else is closing the connection.
    sink_->OnStreamEnd();
    Close();
    return;
  }
  cutter_.Commit(static_cast<std::size_t>(received),
                 [this](const uint8_t* frame, std::size_t length) { sink_->OnFrame(frame, length); });
}

void CReaderTurn::Enter() {
  CKorMonitorLock lock(monitor_);
  ++wanting_;
  if (holder_ == Holder::kNobody) UpdateWatch();
}

void CReaderTurn::Leave() {
  CKorMonitorLock lock(monitor_);
  --wanting_;
  if (holder_ == Holder::kNobody) UpdateWatch();
}

CReaderTurn::Result CReaderTurn::Receive(bool (*done)(const void*), const void* context, int64_t deadline_us) {
  monitor_.Lock();
  Result result;
  for (;;) {
    if (done(context)) {
      result = Result::kDone;
      break;
    }
    if (!open_) {
      result = Result::kClosed;
      break;
    }
    const int64_t now = platform::MonotonicMicros();
    if (now >= deadline_us) {
      result = Result::kTimeout;
      break;
    }
    // The caller reads with the monitor released, so other callers can enter or sleep meanwhile.
    // The read waits no longer than the deadline.
    if (holder_ == Holder::kNobody) {
      holder_ = Holder::kCaller;
      monitor_.Unlock();
      Deliver(platform::RecvWait(socket_, cutter_.WritePointer(), cutter_.WantBytes(), MillisUntil(deadline_us, now)));
      monitor_.Lock();
      Release();
      continue;
    }
    // Another thread holds the turn: sleep until Release or Close notifies, or the deadline
    // passes.
    ++sleepers_;
    monitor_.WaitUntil(deadline_us);
    --sleepers_;
  }
  --wanting_;
  if (holder_ == Holder::kNobody) UpdateWatch();
  monitor_.Unlock();
  return result;
}

bool CReaderTurn::ServeIdle() {
  const platform::ReadWatch::Event event = watch_.Wait(-1);
  monitor_.Lock();
  const bool open = open_;
  // Reads only when no caller wants the turn, so a waiting caller gets its confirmation on its own
  // thread. The return value turns false once the turn has closed, which ends the receive thread's
  // loop.
  if (open && event == platform::ReadWatch::Event::kReadable && holder_ == Holder::kNobody && wanting_ == 0) {
    holder_ = Holder::kReceiveThread;
    monitor_.Unlock();
    Deliver(platform::RecvNow(socket_, cutter_.WritePointer(), cutter_.WantBytes()));
    monitor_.Lock();
    Release();
  }
  monitor_.Unlock();
  return open;
}

}  // namespace korvane

#ifndef KORVANE_TRANSPORT_READER_TURN_H
#define KORVANE_TRANSPORT_READER_TURN_H

#include <cstddef>
#include <cstdint>

#include "platform/KorMonitor.h"
#include "platform/read_watch.h"
#include "platform/socket.h"
#include "transport/stream_cutter.h"

namespace korvane {

// Who reads a connection's socket. Callers that wait for a confirmation and the receive
// thread share one turn; whoever holds it receives, cuts the stream into telegrams and
// dispatches every one of them, whichever thread they are for. In outline:
//
//   Waiting w(turn):                            a caller, before it sends its request
//     lock; wanting += 1; switch the receive thread's watch off; unlock
//   w.Until(done, deadline):
//     lock
//     until done() or closed or deadline:
//       if nobody holds the turn: take it; unlock
//                                 receive once (blocking, until the deadline) and dispatch
//                                 lock; give it back; wake the sleepers
//       else: sleep until woken or the deadline        (no timed re-checks)
//     wanting -= 1; when nobody wants the turn any more, switch the watch on; unlock
//
//   ServeIdle():                                the receive thread, in a loop
//     sleep on the watch until the socket has bytes (only while it is on) or a wake-up
//     lock; if nobody holds or wants the turn: take it; unlock
//                                              receive what is there and dispatch
//                                              lock; give it back; wake the sleepers
//
// Switching the watch off never wakes the receive thread, and a caller wants the turn
// before its request goes out, so its confirmation is never handed over. Bytes that arrive
// while the watch is off wait for the next holder. Close ends every wait at once.
class CReaderTurn {
 public:
  // Where received telegrams and the end of the stream go; called by the turn's holder.
  class Sink {
   public:
    virtual void OnFrame(const uint8_t* frame, std::size_t length) = 0;
    // The peer closed the stream or receiving failed.
    virtual void OnStreamEnd() = 0;

   protected:
    ~Sink() = default;
  };

  enum class Result { kDone, kClosed, kTimeout };

  explicit CReaderTurn(Sink* sink) : sink_(sink) {}
  CReaderTurn(const CReaderTurn&) = delete;
  CReaderTurn& operator=(const CReaderTurn&) = delete;

  // Starts a run on a connected socket with an empty stream; false when the receive
  // thread's watch cannot be made.
  bool Open(platform::SocketHandle socket);
  // Ends the run: every wait returns kClosed, ServeIdle returns false.
  void Close();

  // One caller's wait: wants the turn from construction to destruction.
  class Waiting {
   public:
    explicit Waiting(CReaderTurn& turn) : turn_(turn) { turn_.Enter(); }
    ~Waiting() {
      if (!left_) turn_.Leave();
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // Receives and dispatches until done() holds, the run ends or the monotonic clock
    // reaches deadline_us, then stops wanting the turn (so it is called once at most).
    // done() is asked with the turn's lock held.
    template <class Done>
    Result Until(const Done& done, int64_t deadline_us) {
      left_ = true;
      return turn_.Receive([](const void* d) { return (*static_cast<const Done*>(d))(); }, &done, deadline_us);
    }

   private:
    CReaderTurn& turn_;
    bool left_ = false;
  };

  // One pass of the receive thread; false once the run has ended.
  bool ServeIdle();

 private:
  enum class Holder { kNobody, kCaller, kReceiveThread };

  void Enter();
  void Leave();
  // Ends with Leave's work, under the same lock.
  Result Receive(bool (*done)(const void*), const void* context, int64_t deadline_us);
  // Hands the outcome of one receive to the cutter and the sink; the caller holds the turn.
  void Deliver(long received);
  // The watch is on exactly while the run is open and nobody wants the turn.
  void UpdateWatch() KOR_REQUIRES(monitor_);
  void Release() KOR_REQUIRES(monitor_);

  Sink* const sink_;
  CKorMonitor monitor_;
  platform::ReadWatch watch_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  bool open_ KOR_GUARDED_BY(monitor_) = false;
  bool armed_ KOR_GUARDED_BY(monitor_) = false;
  Holder holder_ KOR_GUARDED_BY(monitor_) = Holder::kNobody;
  int wanting_ KOR_GUARDED_BY(monitor_) = 0;
  int sleepers_ KOR_GUARDED_BY(monitor_) = 0;
  // Touched only by the turn's holder.
  CStreamCutter cutter_;
};

}  // namespace korvane

#endif

#ifndef KORVANE_TRANSPORT_KORIPCONNECTION_H
#define KORVANE_TRANSPORT_KORIPCONNECTION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/KorEvent.h"
#include "platform/KorThread.h"
#include "transport/KorIPBase.h"
#include "transport/reader_turn.h"
#include "wire/telegram_codec.h"

namespace korvane {

// One TCP connection to a gateway: connect and disconnect handshakes, sending within a
// deadline, the reader turn through which waiting callers and the receive thread read the
// socket, the connection's own telegrams, and the keep-alive supervision the gateway may
// ask for.
class CKorIPConnection : public CKorIPBase, private CReaderTurn::Sink {
 public:
  CKorIPConnection();
  ~CKorIPConnection() override;

  // Opens the socket and runs the connect handshake, all within timeout_ms.
  int Connect(uint8_t device_kind, const std::vector<uint8_t>& connect_data, const char* host, uint16_t port,
              uint32_t timeout_ms);
  // Sends one telegram's bytes whole; concurrent senders never interleave.
  int Send(const uint8_t* bytes, std::size_t length, uint32_t timeout_ms);
  // The disconnect handshake, then the socket closes. A second disconnect while one runs
  // closes the socket at once, which ends the first one's wait.
  int Disconnect(uint32_t timeout_ms);
  // Closes a connected connection and tells the owner; 5 when it was not connected.
  int Close();
  // Stops the receive and keep-alive threads; an owner calls it before its own members go,
  // so that no notification reaches a half-destroyed owner. Never call it on those threads.
  void StopThreads();

  // A caller that will wait for a confirmation: made before the request is sent, it reads
  // and dispatches the socket on the calling thread (CReaderTurn::Waiting::Until).
  CReaderTurn::Waiting BeginWait() { return CReaderTurn::Waiting(turn_); }
  // What the reader turn does with one framed telegram (public for the fuzz harnesses).
  void DispatchTelegram(const uint8_t* bytes, std::size_t length);

  // Keep-alive readings, for supervision and tests.
  int32_t KeepAliveMode() const { return keepalive_mode_.load(); }
  uint32_t KeepAliveInterval() const { return keepalive_interval_.load(); }

 protected:
  // connected: 1 at the end of a successful Connect, 0 at every close of a connected connection.
  virtual void OnConnectionState(int connected) { (void)connected; }
  // Every telegram that is not one of the connection's own, decoded once; on the thread that
  // holds the reader turn.
  virtual void OnTelegram(const codec::View& telegram) { (void)telegram; }

 private:
  class CReadThread;
  class CAliveThread;
  enum Code { kConnectReq, kConnectConf, kDisconnectReq, kDisconnectConf, kKeepAliveReq, kKeepAliveConf };

  void OnFrame(const uint8_t* frame, std::size_t length) override { DispatchTelegram(frame, length); }
  void OnStreamEnd() override { Close(); }
  // The change from connected to closing happens once, whichever thread gets there first.
  bool BeginClose();
  // Sends a confirmation with a one-byte payload.
  void Answer(Code code, uint16_t id, uint8_t answer, uint32_t timeout_ms);
  void OnKeepAliveRequest(const codec::View& request);
  void ReadLoop();
  void AliveLoop(CAliveThread& thread);

  std::atomic<int> connect_answer_{-1};     // status byte of the connect confirmation
  std::atomic<int> disconnect_answer_{-1};  // status byte of the disconnect confirmation
  std::atomic<bool> disconnecting_{false};
  uint16_t codes_[6] = {0x0001, 0x8001, 0x0002, 0x8002, 0x000D, 0x800D};
  CReaderTurn turn_;
  std::unique_ptr<CReadThread> read_thread_;
  // Started by the first keep-alive request; stopped only by StopThreads.
  CKorMutex alive_mutex_;
  std::unique_ptr<CAliveThread> alive_thread_ KOR_GUARDED_BY(alive_mutex_);
  bool threads_stopping_ KOR_GUARDED_BY(alive_mutex_) = false;
  CKorEvent alive_wake_;

  std::atomic<int32_t> keepalive_mode_{0};
  std::atomic<uint32_t> keepalive_ticks_{0};
  std::atomic<uint32_t> keepalive_interval_{0};
  std::atomic<uint32_t> keepalive_last_receipt_{0};
};

}  // namespace korvane

#endif

#ifndef KORVANE_PROTOCOL_KORVANECLIENT_H
#define KORVANE_PROTOCOL_KORVANECLIENT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/KorMutex.h"
#include "protocol/confirmation.h"
#include "transport/KorIPConnection.h"

namespace korvane {

// Transport result to result code: 1 is 0, 7 is 1, any other r is r << 16.
int32_t MapTransportResult(int transport_result);

// The protocol client of one device: owns its TCP connection, sends requests and waits for
// each one's confirmation, reading the socket itself while it waits (see CReaderTurn).
// Requests on one client are served one at a time (in no promised order).
class CKorvaneClient {
 public:
  using Bytes = std::vector<uint8_t>;

  CKorvaneClient(uint32_t device_kind, int32_t timeout_ms);
  virtual ~CKorvaneClient();
  CKorvaneClient(const CKorvaneClient&) = delete;
  CKorvaneClient& operator=(const CKorvaneClient&) = delete;

  // Port 0 means 4999 + device kind (5099 for kind 0).
  int32_t Connect(const char* host, uint16_t port);
  int32_t ResetTelegramId();
  int32_t Disconnect();

  // One request: takes the next telegram id, sends the telegram and waits for its
  // confirmation. Returns the send's result, 0x40000 when no confirmation came in time, or
  // CheckConfirmation's code. *reply is the confirmation's payload (status byte first) when
  // one with the right id, command and checksum came, whatever its status, else null; it
  // stays valid until the next request of this client. The caller serializes requests with
  // RequestLock().
  int32_t Transact(uint16_t command, const Bytes& payload, const Bytes** reply);
  CKorMutex& RequestLock() { return request_lock_; }

  uint32_t DeviceKind() const { return device_kind_; }
  uint16_t NextTelegramId() const { return next_id_.load(); }
  bool IsConnected() const { return connection_.GetState() == kStateConnected; }
  // 1 while a confirmation is stored that no request has taken, else 0.
  std::size_t StoredReplies() const {
    const int32_t stored = stored_.load();
    return stored >= 0 && stored != taken_.load() ? 1 : 0;
  }
  CKorIPConnection& Connection() { return connection_; }

 protected:
  // Sends one request telegram; the fuzz harnesses play the gateway here.
  virtual int32_t SendRequest(const uint8_t* telegram, std::size_t length);
  // Disconnects and stops the connection's threads. The most derived destructor calls it
  // first, so no telegram reaches an object whose destruction has begun.
  void Shutdown();

 private:
  class CConnection : public CKorIPConnection {
   public:
    explicit CConnection(CKorvaneClient* owner) : owner_(owner) {}
    ~CConnection() override { StopThreads(); }

   protected:
    void OnTelegram(const codec::View& telegram) override { owner_->StoreConfirmation(telegram); }

   private:
    CKorvaneClient* owner_;
  };

  // On the thread that holds the reader turn: keeps the confirmation of the request in
  // flight; requests from the gateway, late confirmations and unasked ones are dropped.
  void StoreConfirmation(const codec::View& telegram);

  CConnection connection_;
  const int32_t timeout_ms_;
  const uint32_t device_kind_;
  std::atomic<uint16_t> next_id_{0};
  CKorMutex request_lock_;
  Bytes request_;  // the telegram being sent; kept for its capacity

  // The confirmation slot. awaited_ is the id of the request in flight (-1: none); the
  // dispatcher that claims it (setting it to -1) fills the reply fields and then publishes
  // the id in stored_. Ids only grow between requests, so a late publication never matches.
  std::atomic<int32_t> awaited_{-1};
  std::atomic<int32_t> stored_{-1};
  std::atomic<int32_t> taken_{-1};
  uint16_t reply_command_ = 0;
  uint8_t reply_checksum_ = 0;
  Bytes reply_payload_;
};

}  // namespace korvane

#endif

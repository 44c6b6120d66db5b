/*
 * Sends numbered requests over a transport connection and waits for their confirmations. Transact
 * takes an id from next_id_, encodes the request into request_, sends it and waits on the
 * connection's reader turn. StoreConfirmation, called with incoming telegrams, copies a matching
 * reply into the reply_ fields. The two meet through awaited_, which names the one id that may be
 * stored, and stored_, which publishes that id once the copy is complete.
 */
#include "protocol/KorvaneClient.h"

#include "KorvaneI2C.h"
#include "platform/clock.h"

namespace korvane {

// Results other than ok and refused move into the upper 16 bits: a transport result of 3 becomes
// 0x30000.
int32_t MapTransportResult(int transport_result) {
  if (transport_result == kTransportOk) return KORVANE_OK;
  if (transport_result == kTransportRefused) return KORVANE_CONNECTION_REFUSED;
  return static_cast<int32_t>(transport_result) << 16;
}

namespace {
uint32_t NonNegative(int32_t ms) { return ms < 0 ? 0u : static_cast<uint32_t>(ms); }
}  // namespace

CKorvaneClient::CKorvaneClient(uint32_t device_kind, int32_t timeout_ms)
    : connection_(this), timeout_ms_(timeout_ms), device_kind_(device_kind) {}

CKorvaneClient::~CKorvaneClient() { Shutdown(); }

void CKorvaneClient::Shutdown() {
  if (connection_.GetState() == kStateConnected) connection_.Disconnect(NonNegative(timeout_ms_));
  // No telegram or notification may reach this client once its destruction has begun.
  connection_.StopThreads();
}

int32_t CKorvaneClient::Connect(const char* host, uint16_t port) {
  // Port 0 picks a default from the device kind: kind 0 gives 5099, kind 2 gives 4999 + 2 = 5001.
  if (port == 0) port = device_kind_ == 0 ? 5099 : static_cast<uint16_t>(4999 + device_kind_);
  return MapTransportResult(
      connection_.Connect(static_cast<uint8_t>(device_kind_), {}, host, port, NonNegative(timeout_ms_)));
}

int32_t CKorvaneClient::ResetTelegramId() {
  next_id_.store(2);
  return KORVANE_OK;
}

int32_t CKorvaneClient::Disconnect() { return MapTransportResult(connection_.Disconnect(NonNegative(timeout_ms_))); }

int32_t CKorvaneClient::SendRequest(const uint8_t* telegram, std::size_t length) {
  return MapTransportResult(connection_.Send(telegram, length, NonNegative(timeout_ms_)));
}

int32_t CKorvaneClient::Transact(uint16_t command, const Bytes& payload, const Bytes** reply) {
  *reply = nullptr;
  const RequestHeader request{command, next_id_.fetch_add(1), device_kind_};
  const int64_t deadline = platform::MonotonicMicros() + static_cast<int64_t>(NonNegative(timeout_ms_)) * 1000;
  request_.resize(payload.size() + codec::kOverhead);
  codec::Write(command, request.id, payload.data(), payload.size(), request_.data());
  // Awaited and waited for before it is sent, so that a confirmation that comes at once is
  // kept and read on this thread.
  stored_.store(-1);
  awaited_.store(request.id, std::memory_order_release);
  const int32_t id = request.id;
  const auto arrived = [this, id] { return stored_.load(std::memory_order_acquire) == id; };
  {
    CReaderTurn::Waiting waiting = connection_.BeginWait();
    const int32_t sent = SendRequest(request_.data(), request_.size());
    if (sent != KORVANE_OK) {
      awaited_.store(-1);
      return sent;
    }
    // Ends once arrived sees this id in stored_ or the deadline passes; the result is checked
    // again below.
    waiting.Until(arrived, deadline);
  }
  // Cleared so that a confirmation arriving after the time-out is dropped by StoreConfirmation.
  awaited_.store(-1);
  if (!arrived()) return KORVANE_TIMEOUT;
  taken_.store(id);
  codec::View view;
  view.command = reply_command_;
  view.id = request.id;
  view.payload = reply_payload_.data();
  view.payload_size = reply_payload_.size();
  view.checksum = reply_checksum_;
  const int32_t rc = CheckConfirmation(request, view);
  // A bad checksum or an unconfirmed reply leaves *reply null; other codes hand out
  // reply_payload_, which the next stored confirmation overwrites.
  if (rc != KORVANE_BAD_CHECKSUM && rc != KORVANE_NOT_CONFIRMED) *reply = &reply_payload_;
  return rc;
}

void CKorvaneClient::StoreConfirmation(const codec::View& telegram) {
  if ((telegram.command & codec::kReplyBit) == 0) return;  // a request from the gateway: dropped
  int32_t expected = telegram.id;
  // Late or never asked for: dropped before anything is copied, so a flood costs little.
  if (!awaited_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return;
  reply_command_ = telegram.command;
  reply_checksum_ = telegram.checksum;
  reply_payload_.assign(telegram.payload, telegram.payload + telegram.payload_size);
  // The release comes after the copy and pairs with the acquire in arrived, so Transact reads
  // complete reply fields.
  stored_.store(telegram.id, std::memory_order_release);
}

}  // namespace korvane

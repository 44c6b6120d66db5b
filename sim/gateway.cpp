/*
 * Implements the gateway side of the protocol for the simulator. Session::OnTelegram decodes a
 * frame and handles confirmations and the connect and disconnect handshakes itself. It then
 * applies fault injection and passes every other request to DeviceCommand, which reads the
 * arguments from the payload, runs them on the shared Bus and builds a reply payload that starts
 * with a status byte. Gateway holds what all sessions share (bus, bit rate, connection count,
 * telegram counters), and Session changes it directly as a friend. Times come in as parameters,
 * and the bus time a command used is added to the reply's delay.
 */
#include "gateway.h"

#include <algorithm>
#include <cstdio>

#include "master.h"
#include "wire/telegram_codec.h"
#include "sequence.h"

namespace korvane::sim {
namespace {

using codec::AppendLE16;
using codec::AppendLE32;
using codec::ReadLE16;
using codec::ReadLE32;

// Reported in bytes 4 and 5 of the information record; kDeviceKind fills byte 18.
constexpr uint8_t kFirmwareMajor = 1;
constexpr uint8_t kFirmwareMinor = 0;
constexpr uint16_t kDeviceKind = 1;
// The largest payload that a reply can carry: status byte plus data within the 16-bit length.
constexpr std::size_t kMaxReplyData = 65530 - 3;
// kBusConfig accepts rates in this range only; any other rate gets kStatusFailed and leaves
// bit_rate_ unchanged.
constexpr uint32_t kMinBitRate = 1000;
constexpr uint32_t kMaxBitRate = 3400000;

// EEPROM offsets arrive most significant byte first, unlike the other little-endian fields: bytes
// 00 00 01 20 give 0x120.
uint32_t ReadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

std::vector<uint8_t> StatusOnly(uint8_t status) { return {status}; }

}  // namespace

// Fields are appended in the layout order documented in the header: 4+1+1+1+1+4+1+1+2+2+1+1 = 20
// bytes, which fills the record exactly. The line and device counts are cut to 8 bits.
std::array<uint8_t, kDeviceInfoSize> Gateway::InfoRecord() const {
  std::vector<uint8_t> r;
  AppendLE32(r, options_.serial_number);
  r.push_back(kFirmwareMajor);
  r.push_back(kFirmwareMinor);
  r.push_back(static_cast<uint8_t>(bus_.LineCount()));
  r.push_back(static_cast<uint8_t>(bus_.Devices().size()));
  AppendLE32(r, bit_rate_);
  r.push_back(static_cast<uint8_t>(options_.max_connections));
  r.push_back(static_cast<uint8_t>(in_use_));
  // Capped at 0xFFFF so a longer write cycle is reported as 65535 rather than wrapping to a small
  // number.
  AppendLE16(r, static_cast<uint32_t>(std::min<Millis>(options_.write_cycle_ms, 0xFFFF)));
  AppendLE16(r, 65528);
  r.push_back(static_cast<uint8_t>(kDeviceKind));
  r.push_back(1);
  std::array<uint8_t, kDeviceInfoSize> record{};
  std::copy(r.begin(), r.end(), record.begin());
  return record;
}

// Uptime is shown in whole seconds by integer division (2500 ms gives 2 s). snprintf cuts the text
// off at 159 characters.
std::string Gateway::StatusText(Millis now) const {
  char text[160];
  std::snprintf(text, sizeof text,
                "korvane-gwsim: uptime %llu s, connections %d of %d, telegrams received %llu, sent %llu",
                static_cast<unsigned long long>((now - started_) / 1000), in_use_, options_.max_connections,
                static_cast<unsigned long long>(received_), static_cast<unsigned long long>(sent_));
  return text;
}

// Only an accepted connection took a slot in kConnect, so only that one gives it back.
Session::~Session() {
  if (accepted_) --gateway_.in_use_;
}

// Every telegram the gateway emits passes through here and is counted in sent_, keep-alive and
// disconnect requests included.
std::vector<uint8_t> Session::Telegram(uint16_t command, uint16_t id, const std::vector<uint8_t>& payload) {
  ++gateway_.sent_;
  return codec::Build(command, id, payload.data(), payload.size());
}

std::vector<uint8_t> Session::KeepAliveRequest() {
  std::vector<uint8_t> payload;
  AppendLE32(payload, gateway_.options_.keep_alive_ms);
  // The id starts at 1 and wraps at 16 bits; the payload carries the interval the client is asked
  // to supervise.
  return Telegram(cmd::kKeepAlive, ++keep_alive_id_, payload);
}

Outgoing Session::OnTelegram(const uint8_t* frame, std::size_t length, Millis now) {
  Outgoing out;
  ++gateway_.received_;
  const GatewayOptions& options = gateway_.options_;
  // Every telegram counts toward close_after, malformed ones and confirmations included. The close
  // takes effect after this call's telegrams go out, so with close_after 3 the third telegram is
  // still answered.
  const bool close_now = options.close_after != 0 && ++telegrams_ >= options.close_after;
  if (close_now) out.close = true;

  codec::View t;
  // A frame that fails to decode or carries a wrong checksum gets no reply, though it still counts
  // in received_.
  if (!codec::Decode(frame, length, &t) || codec::Checksum(t.command, t.id, t.payload, t.payload_size) != t.checksum) {
    out.note = "malformed or wrong checksum, dropped";
    return out;
  }

  if ((t.command & cmd::kReplyBit) != 0) {
    // A keep-alive confirmation restarts the supervision window that OnTimer checks.
    if (t.command == (cmd::kKeepAlive | cmd::kReplyBit)) last_confirmation_ = now;
    if (t.command == (cmd::kDisconnect | cmd::kReplyBit)) out.close = true;
    return out;  // confirmations are never answered
  }

  // The configured delay applies to every answer from here on, handshake replies included.
  out.after_ms = options.delay_ms;
  switch (t.command) {
    case cmd::kConnect: {
      // Only a connection not yet accepted can be refused. Repeating connect on an accepted one is
      // simply confirmed again and takes no second slot.
      if (!accepted_ && (options.refuse || gateway_.in_use_ >= options.max_connections)) {
        out.telegrams.push_back(Telegram(t.command | cmd::kReplyBit, t.id, StatusOnly(1)));
        out.close = true;
        out.note = "connection refused";
        return out;
      }
      if (!accepted_) {
        accepted_ = true;
        ++gateway_.in_use_;
        if (options.keep_alive_ms != 0) {
          next_keep_alive_ = now + options.delay_ms;  // after the confirmation
          // The two-interval timeout counts from the handshake until the first confirmation
          // arrives.
          last_confirmation_ = now;
        }
      }
      out.telegrams.push_back(Telegram(t.command | cmd::kReplyBit, t.id, StatusOnly(0)));
      return out;
    }
    // The slot taken at connect is released by the destructor once the server drops the session.
    case cmd::kDisconnect:
      out.telegrams.push_back(Telegram(t.command | cmd::kReplyBit, t.id, StatusOnly(0)));
      out.close = true;
      return out;
    default:
      break;
  }

  // requests_ counts device requests only, not handshakes. With drop_every 3, the 3rd, 6th and
  // later multiples of 3 are neither run nor answered.
  ++requests_;
  if (options.drop_every != 0 && requests_ % options.drop_every == 0) {
    out.note = "confirmation dropped";
    return out;
  }
  Reply reply;
  if (!accepted_) {
    reply.payload = StatusOnly(kStatusFailed);  // no device commands before the connect handshake
  } else {
    reply = DeviceCommand(t.command, t.payload, t.payload_size, now);
  }
  // The reply waits for the injected delay plus the time the simulated bus operation took.
  out.after_ms += reply.bus_ms;
  std::vector<uint8_t> bytes = Telegram(t.command | cmd::kReplyBit, t.id, reply.payload);
  // Only confirmations actually built are counted, so dropped requests do not shift this sequence.
  // XOR with 0x5A always changes the final byte.
  if (options.corrupt_every != 0 && ++confirmations_ % options.corrupt_every == 0) {
    bytes.back() = static_cast<uint8_t>(bytes.back() ^ 0x5A);
    out.note = "checksum corrupted";
  }
  out.telegrams.push_back(std::move(bytes));
  return out;
}

// t starts at now and is moved forward by each bus operation, so bus_ms = t - now is the simulated
// time the command used. A payload too short for its command gets the kStatusFailed byte alone,
// and the bus is not touched.
Session::Reply Session::DeviceCommand(uint16_t command, const uint8_t* p, std::size_t n, Millis now) {
  Bus& bus = gateway_.bus_;
  Reply reply;
  Millis t = now;
  std::vector<uint8_t>& r = reply.payload;
  auto refuse = [&] { r = StatusOnly(kStatusFailed); };

  switch (command) {
    case cmd::kReset:
      bus.Stop(t);
      r = StatusOnly(kStatusOk);
      break;
    case cmd::kBusConfig: {
      if (n < 4) { refuse(); break; }
      const uint32_t rate = ReadLE32(p);
      if (rate < kMinBitRate || rate > kMaxBitRate) { refuse(); break; }
      gateway_.bit_rate_ = rate;
      r = StatusOnly(kStatusOk);
      break;
    }
    case cmd::kDeviceInfo: {
      const auto record = gateway_.InfoRecord();
      r = StatusOnly(kStatusOk);
      r.insert(r.end(), record.begin(), record.end());
      break;
    }
    case cmd::kDeviceStatus: {
      const std::string text = gateway_.StatusText(now);
      r = StatusOnly(kStatusOk);
      r.insert(r.end(), text.begin(), text.end());
      break;
    }
    case cmd::kRead: {
      // Payload: 16-bit slave address, then 16-bit length. A length above kMaxReplyData is refused
      // so that the data plus status byte stay within one reply.
      if (n < 4 || ReadLE16(p + 2) > kMaxReplyData) { refuse(); break; }
      std::vector<uint8_t> data;
      r = StatusOnly(MasterRead(bus, ReadLE16(p), ReadLE16(p + 2), &t, &data));
      r.insert(r.end(), data.begin(), data.end());
      break;
    }
    case cmd::kWrite: {
      if (n < 2) { refuse(); break; }
      uint16_t acknowledged = 0;
      r = StatusOnly(MasterWrite(bus, ReadLE16(p), p + 2, n - 2, &t, &acknowledged));
      // Reply: status, then the 16-bit acknowledged value.
      AppendLE16(r, acknowledged);
      break;
    }
    case cmd::kEepromRead: {
      if (n < 9 || ReadLE16(p + 7) > kMaxReplyData) { refuse(); break; }
      // Payload: 16-bit value, one byte, big-endian 32-bit offset, then the 16-bit length at byte
      // 7.
      const EepromTarget target{ReadLE16(p), p[2], ReadBE32(p + 3)};
      std::vector<uint8_t> data;
      r = StatusOnly(EepromRead(bus, target, ReadLE16(p + 7), &t, &data));
      // Plain reply layout: the data follow the status byte directly.
      r.insert(r.end(), data.begin(), data.end());
      break;
    }
    case cmd::kEepromWrite: {
      if (n < 7) { refuse(); break; }
      const EepromTarget target{ReadLE16(p), p[2], ReadBE32(p + 3)};
      r = StatusOnly(EepromWrite(bus, target, p + 7, n - 7, std::nullopt, &t));
      break;
    }
    case cmd::kEepromWritePoll: {
      if (n < 9) { refuse(); break; }
      // The poll variant puts the 16-bit poll limit at byte 2, which moves the byte to 4, the
      // offset to 5 and the data to 9.
      const EepromTarget target{ReadLE16(p), p[4], ReadBE32(p + 5)};
      r = StatusOnly(EepromWrite(bus, target, p + 9, n - 9, ReadLE16(p + 2), &t));
      break;
    }
    case cmd::kSequence: {
      if (n < 2) { refuse(); break; }
      // The caller's result size is clamped to kMaxReplyData. The reply is status, 16-bit
      // completed count, then the result bytes.
      const std::size_t result_size = std::min<std::size_t>(ReadLE16(p), kMaxReplyData);
      const SequenceOutcome outcome = RunSequence(bus, p + 2, n - 2, result_size, &t);
      r = StatusOnly(outcome.status);
      AppendLE16(r, outcome.completed);
      r.insert(r.end(), outcome.results.begin(), outcome.results.end());
      break;
    }
    case cmd::kRawStart:
      r = StatusOnly(RawStart(bus));
      break;
    case cmd::kRawSend:
      if (n < 2) { refuse(); break; }
      r = StatusOnly(RawSend(bus, p[0], p[1], t));
      break;
    case cmd::kRawGet: {
      if (n < 1) { refuse(); break; }
      uint8_t byte = 0;
      const uint8_t status = RawGet(bus, p[0], &byte);
      r = StatusOnly(status);
      // The fetched byte is appended only on success, so a failure reply is the status byte alone.
      if (status == kStatusOk) r.push_back(byte);
      break;
    }
    case cmd::kRawStop:
      r = StatusOnly(RawStop(bus, t));
      break;
    case cmd::kReadDigital:
      r = StatusOnly(kStatusOk);
      // Eight bytes after the status: inputs first, then outputs, each 32-bit little-endian.
      AppendLE32(r, bus.Inputs());
      AppendLE32(r, bus.Outputs());
      break;
    case cmd::kWriteDigital:
      if (n < 4) { refuse(); break; }
      bus.SetOutputs(ReadLE32(p));
      r = StatusOnly(kStatusOk);
      break;
    default:
      refuse();  // unknown command or another device kind
      break;
  }
  reply.bus_ms = t - now;
  return reply;
}

// Id 0 and an empty payload. The session stays open until the client's confirmation reaches
// OnTelegram.
Outgoing Session::Disconnect() {
  Outgoing out;
  if (accepted_) {
    out.telegrams.push_back(Telegram(cmd::kDisconnect, 0, {}));
  } else {
    out.close = true;
  }
  return out;
}

// Nothing is scheduled before the handshake or while keep_alive_ms is 0.
std::optional<Millis> Session::NextTimer() const {
  if (!accepted_ || gateway_.options_.keep_alive_ms == 0) return std::nullopt;
  return next_keep_alive_;
}

Outgoing Session::OnTimer(Millis now) {
  Outgoing out;
  const uint32_t interval = gateway_.options_.keep_alive_ms;
  // OnTimer may be called early; it does nothing before the due time.
  if (!accepted_ || interval == 0 || now < next_keep_alive_) return out;
  // The client confirms every request; two intervals without a confirmation mean it is gone.
  if (now - last_confirmation_ > 2ull * interval) {
    out.close = true;
    out.note = "no keep-alive confirmation";
    return out;
  }
  out.telegrams.push_back(KeepAliveRequest());
  // Twice per interval, so the client's supervision never runs out while we are alive.
  next_keep_alive_ = now + std::max<Millis>(interval / 2, 10);
  return out;
}

}  // namespace korvane::sim

-- Wireshark / tshark dissector for the Korvane gateway telegram protocol.
--
--   tshark -X lua_script:tools/wireshark/korvane.lua -r capture.pcap
--   or copy this file into Wireshark's personal Lua plugins folder (Help > About > Folders).
--
-- A telegram on the TCP stream:
--   length (2, LE) = payload size + 5 | command (2, LE) | telegram id (2, LE) | payload | checksum
-- command: bits 0-7 the operation, bits 8-14 the device kind, bit 15 the reply bit.
-- checksum: XOR of the command, id and payload bytes.
-- The first payload byte of a confirmation is its status (0 = success).
-- Multi-byte payload fields are little-endian, except the EEPROM offset (big-endian).

local korvane = Proto("korvane", "Korvane gateway telegram protocol")

local REPLY_BIT = 0x8000
local I2C_KIND = 1

-- Operation byte to name, in the words of the gateway simulator's -v log.
local OPERATION_NAMES = {
  [0x01] = "connect",
  [0x02] = "disconnect",
  [0x04] = "bus reset",
  [0x07] = "bus configuration",
  [0x09] = "device information",
  [0x0A] = "device status",
  [0x0D] = "keep-alive",
  [0x10] = "I2C read",
  [0x11] = "I2C write",
  [0x12] = "EEPROM read",
  [0x13] = "EEPROM write",
  [0x14] = "command sequence",
  [0x15] = "raw start",
  [0x16] = "raw send",
  [0x17] = "raw get",
  [0x18] = "raw stop",
  [0x19] = "EEPROM write with acknowledge polling",
  [0x40] = "read digital lines",
  [0x41] = "write digital lines",
}
-- These operations carry the sender's device kind in the high byte and mean the same for
-- every kind; all others are I2C commands and exist only for device kind 1.
local ANY_KIND = { [0x01] = true, [0x02] = true, [0x09] = true, [0x0A] = true,
                   [0x0D] = true, [0x40] = true, [0x41] = true }

-- Result texts of device codes (device kind << 8 | status), searched like the library does:
-- exact code first, then the status alone, then "Unknown error code: N".
local RESULT_TEXTS = {
  [0x0] = "no error",
  [0x1] = "Open failed, maximum number of connections reached",
  [0x2] = "Read/write request to internal eeprom failed",
  [0xFF] = "Korvane command failed",
  [0x120] = "I2C NACK (No Acknowledge)",
  [0x121] = "I2C timeout occured (no response)",
  [0x125] = "I2C Acknowledge Polling timeout occured",
  [0x220] = "CAN NACK (No Acknowledge)",
  [0x221] = "CAN transmit error",
  [0x222] = "CAN buffer overflow",
  [0x223] = "CAN lost arbitration",
  [0x224] = "CAN no valid baudrate",
  [0x2FC] = "CANOpen block timeout",
  [0x2FD] = "CANOpen NACK (No Acknowledge)",
  [0x2FE] = "CANOpen mode not switched on",
  [0x320] = "SPI inconsistent telegram data",
  [0x321] = "SPI error while sending",
  [0x330] = "SPI sequence unknown command op code",
  [0x331] = "SPI sequence timeout",
  [0x920] = "Renesas timeout",
  [0x921] = "Renesas invalid ID",
  [0x922] = "Renesas failed erase the flash",
  [0x923] = "Renesas program the page failed",
  [0xA20] = "Display wrong bitmap size x",
  [0xA21] = "Display wrong bitmap size y",
  [0xA22] = "Display wrong bitmap size data",
  [0xD20] = "File could not be opened",
  [0xD21] = "File transfer did not complete successfully",
  [0xD22] = "File CRC mismatch",
  [0xD23] = "Requested configuration is already active",
  [0xD24] = "Could not stop configuration",
  [0xD25] = "Could not start configuration",
  [0xE20] = "File could not be opened",
  [0xE21] = "A transfer currently is in progress",
  [0xE22] = "SetConfig failed to initialize target",
  [0xE23] = "SetConfig failed to read Flash or Page size",
  [0xE24] = "EraseBlock not supported",
  [0xE25] = "Failed to erase target",
  [0xE26] = "Failed to read data from target",
}

local function result_text(code)
  local text = RESULT_TEXTS[code]
  if text then return text end
  if bit.band(code, 0xFF00) ~= 0 then return result_text(bit.band(code, 0xFF)) end
  return "Unknown error code: " .. code
end

-- Gateway ports: 5000 + 100 x index for index 0 to 99.
local function default_ports()
  local ports = {}
  for index = 0, 99 do ports[#ports + 1] = tostring(5000 + 100 * index) end
  return table.concat(ports, ",")
end

local pf = {
  length = ProtoField.uint16("korvane.length", "Length", base.DEC, nil, nil,
                             "bytes after the length field: payload size + 5"),
  command = ProtoField.uint16("korvane.command", "Command", base.HEX),
  operation = ProtoField.uint16("korvane.command.operation", "Operation", base.HEX, nil, 0x00FF),
  kind = ProtoField.uint16("korvane.command.kind", "Device kind", base.DEC, nil, 0x7F00),
  reply = ProtoField.bool("korvane.command.reply", "Reply bit", 16,
                          { "confirmation", "request" }, REPLY_BIT),
  name = ProtoField.string("korvane.command.name", "Command name"),
  id = ProtoField.uint16("korvane.id", "Telegram id", base.DEC),
  payload = ProtoField.bytes("korvane.payload", "Payload"),
  status = ProtoField.uint8("korvane.status", "Status", base.HEX),
  result = ProtoField.string("korvane.status.text", "Result"),
  checksum = ProtoField.uint8("korvane.checksum", "Checksum", base.HEX),
  checksum_calc = ProtoField.uint8("korvane.checksum.calculated", "Calculated checksum", base.HEX),
  checksum_status = ProtoField.uint8("korvane.checksum.status", "Checksum status", base.DEC,
                                     { [0] = "Bad", [1] = "Good" }),
  response_in = ProtoField.framenum("korvane.response_in", "Confirmation in frame", base.NONE,
                                    frametype.RESPONSE),
  request_in = ProtoField.framenum("korvane.request_in", "Request in frame", base.NONE,
                                   frametype.REQUEST),
  time = ProtoField.relative_time("korvane.time", "Time since request"),

  connect_data = ProtoField.bytes("korvane.connect.data", "Connect data"),
  interval = ProtoField.uint32("korvane.keepalive.interval", "Keep-alive interval (ms)"),
  bitrate = ProtoField.uint32("korvane.bitrate", "Bit rate (bit/s)"),
  address = ProtoField.uint16("korvane.address", "Slave address (8-bit form)", base.HEX),
  read_length = ProtoField.uint16("korvane.read_length", "Bytes to read"),
  data = ProtoField.bytes("korvane.data", "Data"),
  data_length = ProtoField.uint16("korvane.data_length", "Data length"),
  reply_value = ProtoField.uint16("korvane.reply_value", "Reply value"),
  ee_address = ProtoField.uint16("korvane.eeprom.address", "EEPROM device address", base.HEX),
  ee_select = ProtoField.uint16("korvane.eeprom.select_bits",
                                "Chip select and high offset bits (address bits 1-3)", base.DEC,
                                nil, 0x000E),
  ee_address_bytes = ProtoField.uint8("korvane.eeprom.address_bytes", "Address bytes"),
  ee_offset = ProtoField.uint32("korvane.eeprom.offset", "Offset", base.HEX),
  ee_poll = ProtoField.uint16("korvane.eeprom.poll_limit", "Polling limit"),
  ee_skipped = ProtoField.bytes("korvane.eeprom.skipped", "Bytes before the data"),
  seq_size = ProtoField.uint16("korvane.sequence.result_size", "Result buffer size"),
  seq_bytes = ProtoField.bytes("korvane.sequence.bytes", "Sequence"),
  seq_op = ProtoField.string("korvane.sequence.op", "Step"),
  raw_byte = ProtoField.uint8("korvane.raw.byte", "Byte", base.HEX),
  raw_flags = ProtoField.uint8("korvane.raw.flags", "Flags", base.HEX),
  digital_out = ProtoField.uint32("korvane.digital.value", "Value", base.HEX),
  digital_first = ProtoField.uint32("korvane.digital.first", "First value (inputs)", base.HEX),
  digital_second = ProtoField.uint32("korvane.digital.second", "Second value (outputs)", base.HEX),
  status_text = ProtoField.string("korvane.device_status", "Status text"),
  info_record = ProtoField.bytes("korvane.info.record", "Device information record"),
  info_serial = ProtoField.uint32("korvane.info.serial", "Serial number", base.HEX),
  info_firmware = ProtoField.string("korvane.info.firmware", "Firmware version"),
  info_lines = ProtoField.uint8("korvane.info.lines", "Digital lines"),
  info_devices = ProtoField.uint8("korvane.info.devices", "Devices on the bus"),
  info_bitrate = ProtoField.uint32("korvane.info.bitrate", "Bit rate (bit/s)"),
  info_max_conn = ProtoField.uint8("korvane.info.max_connections", "Maximum connections"),
  info_conn = ProtoField.uint8("korvane.info.connections", "Connections in use"),
  info_cycle = ProtoField.uint16("korvane.info.write_cycle", "EEPROM write cycle (ms)"),
  info_max_payload = ProtoField.uint16("korvane.info.max_payload", "Largest request payload"),
  info_kind = ProtoField.uint8("korvane.info.device_kind", "Device kind"),
  info_layout = ProtoField.uint8("korvane.info.layout", "Record layout version"),
  extra = ProtoField.bytes("korvane.extra", "Bytes the command does not use"),
  frame_rest = ProtoField.bytes("korvane.frame_bytes", "Rest of the frame"),
}
korvane.fields = pf

local ex = {
  bad_length = ProtoExpert.new("korvane.length.impossible", "Length field cannot be right",
                               expert.group.PROTOCOL, expert.severity.ERROR),
  bad_checksum = ProtoExpert.new("korvane.checksum.bad", "Wrong checksum",
                                 expert.group.CHECKSUM, expert.severity.ERROR),
  unrequested = ProtoExpert.new("korvane.unrequested", "Confirmation nobody asked for",
                                expert.group.SEQUENCE, expert.severity.WARN),
  short = ProtoExpert.new("korvane.payload.short", "Payload too short for this command",
                          expert.group.PROTOCOL, expert.severity.WARN),
  no_status = ProtoExpert.new("korvane.status.missing", "Confirmation without a status byte",
                              expert.group.PROTOCOL, expert.severity.WARN),
  failed = ProtoExpert.new("korvane.status.failed", "The gateway reports an error",
                           expert.group.RESPONSE_CODE, expert.severity.NOTE),
  unknown = ProtoExpert.new("korvane.command.unknown", "Unknown command",
                            expert.group.UNDECODED, expert.severity.WARN),
}
korvane.experts = { ex.bad_length, ex.bad_checksum, ex.unrequested, ex.short, ex.no_status,
                    ex.failed, ex.unknown }

korvane.prefs.ports = Pref.range("Gateway TCP ports", default_ports(),
                                 "TCP ports decoded as gateway telegrams (5000 + 100 x index)",
                                 65535)

-- Request/confirmation matching, filled on the first pass over the capture:
-- requests[key] is the latest request for key = sender > receiver, command, id;
-- telegrams[pdu] is what was found for one telegram, read again on later passes.
local requests, telegrams

function korvane.init()
  requests = {}
  telegrams = {}
end

local function command_name(command)
  local operation = bit.band(command, 0xFF)
  local kind = bit.band(bit.rshift(command, 8), 0x7F)
  if kind ~= I2C_KIND and not ANY_KIND[operation] then return "unknown command" end
  return OPERATION_NAMES[operation] or "unknown command"
end

-- Returns true when the payload holds at least n bytes; marks it otherwise.
local function need(tree, payload, n)
  if payload:len() >= n then return true end
  tree:add_proto_expert_info(ex.short, string.format("needs %d payload bytes, has %d", n, payload:len()))
  return false
end

local function add_rest(tree, payload, from, field)
  if payload:len() > from then tree:add(field or pf.extra, payload(from)) end
end

local function bytes_text(n) return n == 1 and "1 byte" or (n .. " bytes") end

local function eeprom_target(tree, payload, with_poll)
  tree:add_le(pf.ee_address, payload(0, 2))
  tree:add_le(pf.ee_select, payload(0, 2))
  local at = 2
  if with_poll then
    tree:add_le(pf.ee_poll, payload(2, 2))
    at = 4
  end
  tree:add(pf.ee_address_bytes, payload(at, 1))
  tree:add(pf.ee_offset, payload(at + 1, 4))  -- the offset travels most significant byte first
  return at + 5
end

-- Steps of the simulator's sequence language; anything else is left as bytes.
local function sequence_steps(tree, seq)
  local at, n = 0, seq:len()
  while at < n do
    local op = seq(at, 1):uint()
    local size, text = 1, nil
    if op == 0x01 then
      text = "start"
    elseif op == 0x04 then
      text = "stop"
    elseif op == 0x05 and at + 2 <= n then
      size, text = 2, string.format("wait %d ms", seq(at + 1, 1):uint())
    elseif op == 0x02 and at + 3 <= n then
      local count = seq(at + 2, 1):uint()
      if at + 3 + count > n then return end
      size = 3 + count
      text = string.format("write %d bytes to 0x%02X", count, seq(at + 1, 1):uint())
    elseif op == 0x03 and at + 3 <= n then
      size = 3
      text = string.format("read %d bytes from 0x%02X", seq(at + 2, 1):uint(), seq(at + 1, 1):uint())
    else
      return
    end
    tree:add(pf.seq_op, seq(at, size), text)
    at = at + size
  end
end

local function device_info_record(tree, record)
  local item = tree:add(pf.info_record, record)
  -- Byte 18 is the device kind; byte 19 = 1 marks the simulator's layout of the rest.
  if record:len() ~= 20 or record(19, 1):uint() ~= 1 then
    if record:len() > 18 then item:add(pf.info_kind, record(18, 1)) end
    return
  end
  item:add_le(pf.info_serial, record(0, 4))
  item:add(pf.info_firmware, record(4, 2),
           string.format("%d.%d", record(4, 1):uint(), record(5, 1):uint()))
  item:add(pf.info_lines, record(6, 1))
  item:add(pf.info_devices, record(7, 1))
  item:add_le(pf.info_bitrate, record(8, 4))
  item:add(pf.info_max_conn, record(12, 1))
  item:add(pf.info_conn, record(13, 1))
  item:add_le(pf.info_cycle, record(14, 2))
  item:add_le(pf.info_max_payload, record(16, 2))
  item:add(pf.info_kind, record(18, 1))
  item:add(pf.info_layout, record(19, 1))
end

-- Request payloads by operation. Each returns a remark for the Info column or nil, and
-- may return a second value kept with the request for its confirmation.
local request_payload = {
  [0x01] = function(tree, p) add_rest(tree, p, 0, pf.connect_data) end,
  [0x07] = function(tree, p)
    if need(tree, p, 4) then
      tree:add_le(pf.bitrate, p(0, 4))
      add_rest(tree, p, 4)
      return string.format("%d bit/s", p(0, 4):le_uint())
    end
  end,
  [0x0D] = function(tree, p)
    if need(tree, p, 4) then
      tree:add_le(pf.interval, p(0, 4))
      add_rest(tree, p, 4)  -- bytes after the interval are ignored
      local ms = p(0, 4):le_uint()
      return ms == 0 and "supervision off" or string.format("interval %d ms", ms)
    end
  end,
  [0x10] = function(tree, p)
    if need(tree, p, 4) then
      tree:add_le(pf.address, p(0, 2))
      tree:add_le(pf.read_length, p(2, 2))
      add_rest(tree, p, 4)
      return string.format("0x%02X, %s", p(0, 2):le_uint(), bytes_text(p(2, 2):le_uint()))
    end
  end,
  [0x11] = function(tree, p)
    if need(tree, p, 2) then
      tree:add_le(pf.address, p(0, 2))
      tree:add(pf.data_length, p(0, 0), p:len() - 2):set_generated()
      add_rest(tree, p, 2, pf.data)
      return string.format("0x%02X, %s", p(0, 2):le_uint(), bytes_text(p:len() - 2))
    end
  end,
  [0x12] = function(tree, p)
    if need(tree, p, 9) then
      eeprom_target(tree, p, false)
      tree:add_le(pf.read_length, p(7, 2))
      add_rest(tree, p, 9)
      local count = p(7, 2):le_uint()
      return string.format("0x%02X offset 0x%X, %s", p(0, 2):le_uint(), p(3, 4):uint(), bytes_text(count)), count
    end
  end,
  [0x13] = function(tree, p)
    if need(tree, p, 7) then
      eeprom_target(tree, p, false)
      tree:add(pf.data_length, p(0, 0), p:len() - 7):set_generated()
      add_rest(tree, p, 7, pf.data)
      return string.format("0x%02X offset 0x%X, %s", p(0, 2):le_uint(), p(3, 4):uint(), bytes_text(p:len() - 7))
    end
  end,
  [0x19] = function(tree, p)
    if need(tree, p, 9) then
      eeprom_target(tree, p, true)
      tree:add(pf.data_length, p(0, 0), p:len() - 9):set_generated()
      add_rest(tree, p, 9, pf.data)
      return string.format("0x%02X offset 0x%X, %s, polling limit %d", p(0, 2):le_uint(),
                           p(5, 4):uint(), bytes_text(p:len() - 9), p(2, 2):le_uint())
    end
  end,
  [0x14] = function(tree, p)
    if need(tree, p, 2) then
      tree:add_le(pf.seq_size, p(0, 2))
      if p:len() > 2 then
        local item = tree:add(pf.seq_bytes, p(2))
        sequence_steps(item, p(2))
      end
      return bytes_text(p:len() - 2)
    end
  end,
  [0x16] = function(tree, p)
    if need(tree, p, 2) then
      tree:add(pf.raw_byte, p(0, 1))
      tree:add(pf.raw_flags, p(1, 1))
      add_rest(tree, p, 2)
      return string.format("0x%02X flags 0x%02X", p(0, 1):uint(), p(1, 1):uint())
    end
  end,
  [0x17] = function(tree, p)
    if need(tree, p, 1) then
      tree:add(pf.raw_flags, p(0, 1))
      add_rest(tree, p, 1)
    end
  end,
  [0x41] = function(tree, p)
    if need(tree, p, 4) then
      tree:add_le(pf.digital_out, p(0, 4))
      add_rest(tree, p, 4)
      return string.format("0x%08X", p(0, 4):le_uint())
    end
  end,
}

-- What follows the status byte of a confirmation, by operation. request is what was kept
-- of the matching request, or nil.
local confirmation_payload = {
  [0x09] = function(tree, p) if p:len() > 1 then device_info_record(tree, p(1, math.min(20, p:len() - 1))) end; add_rest(tree, p, 21) end,
  [0x0A] = function(tree, p)
    if p:len() > 1 then
      -- The text is the gateway's: bytes outside printable ASCII are shown as \xNN.
      local text = p(1):raw():gsub("[^\32-\126]", function(c) return string.format("\\x%02X", c:byte()) end)
      tree:add(pf.status_text, p(1), text)
      return '"' .. text .. '"'
    end
  end,
  [0x10] = function(tree, p)
    add_rest(tree, p, 1, pf.data)
    return bytes_text(p:len() - 1)
  end,
  [0x11] = function(tree, p)
    if p:len() >= 3 then
      tree:add_le(pf.reply_value, p(1, 2))
      add_rest(tree, p, 3)
      return string.format("reply value %d", p(1, 2):le_uint())
    end
  end,
  [0x12] = function(tree, p, request)
    -- Two layouts: data right after the status, or two more bytes first when the payload
    -- is exactly the requested length + 3.
    local from = 1
    if request and request.extra and p:len() == request.extra + 3 then
      tree:add(pf.ee_skipped, p(1, 2))
      from = 3
    end
    add_rest(tree, p, from, pf.data)
    return bytes_text(p:len() - from)
  end,
  [0x14] = function(tree, p)
    if p:len() >= 3 then
      tree:add_le(pf.reply_value, p(1, 2))
      add_rest(tree, p, 3, pf.data)
      return string.format("reply value %d, %s", p(1, 2):le_uint(), bytes_text(p:len() - 3))
    end
    add_rest(tree, p, 1)
  end,
  [0x17] = function(tree, p)
    if p:len() >= 2 then
      tree:add(pf.raw_byte, p(1, 1))
      add_rest(tree, p, 2)
      return string.format("0x%02X", p(1, 1):uint())
    end
  end,
  [0x40] = function(tree, p)
    if p:len() >= 9 then
      tree:add_le(pf.digital_first, p(1, 4))
      tree:add_le(pf.digital_second, p(5, 4))
      add_rest(tree, p, 9)
      return string.format("0x%08X 0x%08X", p(1, 4):le_uint(), p(5, 4):le_uint())
    end
    add_rest(tree, p, 1)
  end,
}

-- Status texts of the transport's own confirmations.
local TRANSPORT_STATUS = {
  [0x01] = function(s)
    if s == 0 then return "accepted" end
    if s == 1 then return "refused, maximum number of connections reached" end
    return "refused"
  end,
  [0x02] = function(s) return s == 0 and "success" or "error" end,
  [0x0D] = function(s)
    if s == 0 then return "accepted" end
    if s == 0xFF then return "refused, payload shorter than the interval" end
    return "unknown answer"
  end,
}

local function add_status(tree, p, command)
  local operation = bit.band(command, 0xFF)
  local kind = bit.band(bit.rshift(command, 8), 0x7F)
  local s = p(0, 1):uint()
  local item = tree:add(pf.status, p(0, 1))
  local text
  if TRANSPORT_STATUS[operation] then
    text = TRANSPORT_STATUS[operation](s)
  else
    text = result_text(bit.bor(bit.lshift(kind, 8), s))
  end
  tree:add(pf.result, p(0, 1), text):set_generated()
  if s ~= 0 then item:add_proto_expert_info(ex.failed, string.format("status 0x%02X: %s", s, text)) end
  return s, text
end

local function endpoint(address, port) return tostring(address) .. ":" .. port end

-- Links a confirmation to its request on the first pass; later passes read what was found.
local function match(pinfo, pdu_key, command, id)
  local found = telegrams[pdu_key]
  if found or pinfo.visited then return found or {} end
  found = {}
  local from = endpoint(pinfo.src, pinfo.src_port)
  local to = endpoint(pinfo.dst, pinfo.dst_port)
  if bit.band(command, REPLY_BIT) == 0 then
    found.request = { frame = pinfo.number, time = pinfo.rel_ts }
    requests[table.concat({ from, to, command, id }, " ")] = found.request
  else
    local key = table.concat({ to, from, bit.band(command, 0x7FFF), id }, " ")
    local request = requests[key]
    if request and not request.response_frame then
      request.response_frame = pinfo.number
      found.answers = request
      found.delay = pinfo.rel_ts - request.time
    end
  end
  telegrams[pdu_key] = found
  return found
end

local function nstime(seconds)
  local ns = math.floor(seconds * 1e9 + 0.5)
  return NSTime.new(math.floor(ns / 1e9), ns % 1e9)
end

local function dissect_telegram(tvb, pinfo, tree)
  local total = tvb:len()
  local length = tvb(0, 2):le_uint()
  local item = tree:add(korvane, tvb())
  local length_item = item:add_le(pf.length, tvb(0, 2))

  -- Telegrams of one frame are numbered in order; frame number and place name one telegram
  -- on every pass.
  local count = (tonumber(pinfo.private.korvane_count) or 0) + 1
  pinfo.private.korvane_count = tostring(count)
  local separator = count > 1 and "; " or ""
  if count == 1 then pinfo.cols.info:clear() end

  if length < 5 then
    length_item:add_proto_expert_info(ex.bad_length, string.format(
      "length field %d: a telegram has at least 5 bytes after it (command, id, checksum)", length))
    if total > 2 then item:add(pf.frame_rest, tvb(2)) end
    item:append_text(string.format(", %d-byte frame with impossible length %d", total, length))
    pinfo.cols.info:append(string.format("%s%d-byte frame, impossible length %d", separator, total, length))
    return total
  end

  local command = tvb(2, 2):le_uint()
  local id = tvb(4, 2):le_uint()
  local is_reply = bit.band(command, REPLY_BIT) ~= 0
  local name = command_name(command)
  local title = name .. (is_reply and " confirmation" or "")

  local cmd_item = item:add_le(pf.command, tvb(2, 2))
  cmd_item:append_text(" (" .. title .. ")")
  cmd_item:add_le(pf.operation, tvb(2, 2))
  cmd_item:add_le(pf.kind, tvb(2, 2))
  cmd_item:add_le(pf.reply, tvb(2, 2))
  local name_item = item:add(pf.name, tvb(2, 2), name)
  name_item:set_generated()
  if name == "unknown command" then name_item:add_proto_expert_info(ex.unknown) end
  item:add_le(pf.id, tvb(4, 2))

  local payload_size = total - 7
  local payload = payload_size > 0 and tvb(6, payload_size) or tvb(6, 0)
  local operation = bit.band(command, 0xFF)
  local found = match(pinfo, pinfo.number .. "/" .. count, command, id)
  local remark
  if payload_size > 0 then
    local ptree = item:add(pf.payload, payload)
    if name == "unknown command" then
      -- nothing known about the bytes
    elseif is_reply then
      local s, text = add_status(ptree, payload, command)
      local extra
      if confirmation_payload[operation] then
        extra = confirmation_payload[operation](ptree, payload, found.answers)
      else
        add_rest(ptree, payload, 1)
      end
      remark = (s == 0 and "" or string.format("0x%02X %s", s, text))
      if extra then remark = remark == "" and extra or (remark .. ", " .. extra) end
    elseif request_payload[operation] then
      local keep
      remark, keep = request_payload[operation](ptree, payload)
      if found.request and keep then found.request.extra = keep end
    else
      add_rest(ptree, payload, 0)
    end
  elseif is_reply then
    item:add_proto_expert_info(ex.no_status)
  elseif request_payload[operation] and name ~= "unknown command" then
    -- request_payload decoders with a minimum size report the missing bytes
    request_payload[operation](item, payload)
  end

  local sum = 0
  for i = 2, total - 2 do sum = bit.bxor(sum, tvb(i, 1):uint()) end
  local received = tvb(total - 1, 1):uint()
  local ck_item = item:add(pf.checksum, tvb(total - 1, 1))
  ck_item:add(pf.checksum_calc, tvb(total - 1, 1), sum):set_generated()
  ck_item:add(pf.checksum_status, tvb(total - 1, 1), received == sum and 1 or 0):set_generated()
  if received ~= sum then
    ck_item:append_text(string.format(" [wrong, should be 0x%02X]", sum))
    ck_item:add_proto_expert_info(ex.bad_checksum, string.format(
      "checksum 0x%02X is wrong, the bytes give 0x%02X", received, sum))
  end

  if is_reply then
    if found.answers then
      item:add(pf.request_in, tvb(4, 2), found.answers.frame):set_generated()
      item:add(pf.time, tvb(4, 2), nstime(found.delay)):set_generated()
    else
      item:add_proto_expert_info(ex.unrequested, string.format(
        "no %s request with id %d came before this confirmation", name, id))
    end
  elseif found.request and found.request.response_frame then
    item:add(pf.response_in, tvb(4, 2), found.request.response_frame):set_generated()
  end

  local summary = string.format("id %d %s", id, title)
  if remark and remark ~= "" then summary = summary .. ": " .. remark end
  if received ~= sum then summary = summary .. " [BAD CHECKSUM]" end
  item:append_text(", " .. summary)
  pinfo.cols.info:append(separator .. summary)
  return total
end

local function telegram_size(tvb, pinfo, offset)
  return tvb(offset, 2):le_uint() + 2
end

function korvane.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "Korvane"
  dissect_tcp_pdus(tvb, tree, 2, telegram_size, dissect_telegram, true)
  return tvb:len()
end

local tcp_port = DissectorTable.get("tcp.port")
local registered_ports = korvane.prefs.ports

function korvane.prefs_changed()
  if registered_ports == korvane.prefs.ports then return end
  if registered_ports ~= "" then tcp_port:remove(registered_ports, korvane) end
  registered_ports = korvane.prefs.ports
  if registered_ports ~= "" then tcp_port:add(registered_ports, korvane) end
end

tcp_port:add(registered_ports, korvane)
tcp_port:add_for_decode_as(korvane)

#!/usr/bin/env python3
"""Writes a deterministic pcap of scripted gateway sessions, and what a reader must see in it.

    write_capture.py OUT.pcap OUT.json

The capture holds three TCP connections on 127.0.0.1 (Ethernet frames, own sequence numbers,
fixed timestamps):
  - port 5000 (index 0): a session with every command, keep-alive requests from the gateway
    (interval, too short a payload, switched off), a confirmation with a wrong checksum, one
    that nobody asked for, telegrams split over segments (one split inside the length field)
    and several telegrams in one segment;
  - port 5100 (index 1): a frame whose length field is impossible, then a normal telegram;
  - port 5200 (index 2): every command and its confirmation with 0 to 12 random payload
    bytes, most of them too short for the command;
  - port 7001: a short session on a port that is not a gateway port (for Decode As and the
    port preference).

The JSON lists every telegram with the frame in which its last byte arrives, its command,
id, whether its checksum is right, and for a confirmation the frame of its request (null
when nobody asked) and the time between them.
"""
import json
import random
import struct
import sys

CLIENT_IP = bytes([127, 0, 0, 1])
GATEWAY_IP = bytes([127, 0, 0, 1])
REPLY = 0x8000


def telegram(command, tid, payload=b"", corrupt=False):
    body = struct.pack("<HH", command, tid) + payload
    checksum = 0
    for b in body:
        checksum ^= b
    if corrupt:
        checksum ^= 0x5A
    return struct.pack("<H", len(payload) + 5) + body + bytes([checksum])


def ones_complement_sum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ethernet_frame(src_port, dst_port, seq, ack, flags, data):
    tcp = struct.pack("!HHIIBBHHH", src_port, dst_port, seq, ack, 5 << 4, flags, 65535, 0, 0)
    pseudo = CLIENT_IP + GATEWAY_IP + struct.pack("!BBH", 0, 6, len(tcp) + len(data))
    tcp = tcp[:16] + struct.pack("!H", ones_complement_sum(pseudo + tcp + data)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(data), 0, 0x4000, 64, 6, 0,
                     CLIENT_IP, GATEWAY_IP)
    ip = ip[:10] + struct.pack("!H", ones_complement_sum(ip)) + ip[12:]
    return b"\0" * 12 + b"\x08\x00" + ip + tcp + data


class Capture:
    SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01

    def __init__(self):
        self.frames = []       # (time in microseconds, bytes)
        self.time_us = 1_765_500_000_000_000
        self.telegrams = []    # what a reader must see

    def frame(self, *args, gap_us=150):
        self.time_us += gap_us
        self.frames.append((self.time_us, ethernet_frame(*args)))
        return len(self.frames)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for t, data in self.frames:
                f.write(struct.pack("<IIII", t // 1_000_000, t % 1_000_000, len(data), len(data)))
                f.write(data)


class Connection:
    """One TCP connection; sends byte blocks as segments and tracks where telegrams end."""

    def __init__(self, capture, client_port, gateway_port):
        self.cap = capture
        self.ports = {"c": (client_port, gateway_port), "g": (gateway_port, client_port)}
        self.seq = {"c": 1000, "g": 5000}
        self.pending = {"c": [], "g": []}   # telegrams not yet completed, per direction
        self.buffered = {"c": 0, "g": 0}    # bytes of the stream already sent
        self.requests = {}                  # (direction, command, id) -> (frame, time)
        self.handshake()

    def segment_raw(self, side, flags, data=b"", gap_us=150):
        other = "g" if side == "c" else "c"
        src, dst = self.ports[side]
        n = self.cap.frame(src, dst, self.seq[side], self.seq[other], flags, data, gap_us=gap_us)
        self.seq[side] += len(data) + (1 if flags & Capture.FIN else 0)
        return n

    def handshake(self):
        c, g = self.ports["c"], self.ports["g"]
        self.cap.frame(*c, 999, 0, Capture.SYN, b"")
        self.cap.frame(*g, 4999, 1000, Capture.SYN | Capture.ACK, b"")
        self.cap.frame(*c, 1000, 5000, Capture.ACK, b"")

    def send(self, side, *parts, gap_us=150):
        """Queues telegrams (dicts from tg()) and raw splits; sends the bytes as one segment."""
        data = b""
        for part in parts:
            if isinstance(part, dict):
                self.pending[side].append((self.buffered[side] + len(data) + len(part["bytes"]), part))
                data += part["bytes"]
            else:
                data += part
        self.flush(side, data, gap_us)

    def flush(self, side, data, gap_us=150):
        frame = self.segment_raw(side, Capture.PSH | Capture.ACK, data, gap_us)
        self.buffered[side] += len(data)
        done = [p for p in self.pending[side] if p[0] <= self.buffered[side]]
        self.pending[side] = [p for p in self.pending[side] if p[0] > self.buffered[side]]
        for _, t in done:
            self.record(side, t, frame)

    def record(self, side, t, frame):
        entry = {"frame": frame, "port": self.ports["c"][1], "command": t["command"], "id": t["id"],
                 "payload_size": len(t["bytes"]) - 7,
                 "checksum_ok": not t["corrupt"], "length_ok": t["length_ok"]}
        if t["length_ok"]:
            if t["command"] & REPLY:
                key = ("g" if side == "c" else "c", t["command"] & ~REPLY, t["id"])
                request = self.requests.pop(key, None)
                entry["request_frame"] = request[0] if request else None
                entry["delay_us"] = self.cap.time_us - request[1] if request else None
            else:
                self.requests[(side, t["command"], t["id"])] = (frame, self.cap.time_us)
        self.cap.telegrams.append(entry)

    def close(self):
        self.segment_raw("c", Capture.FIN | Capture.ACK)
        self.segment_raw("g", Capture.FIN | Capture.ACK)
        self.segment_raw("c", Capture.ACK)


def tg(command, tid, payload=b"", corrupt=False):
    return {"command": command, "id": tid, "bytes": telegram(command, tid, payload, corrupt),
            "corrupt": corrupt, "length_ok": True}


def exchange(conn, command, tid, request_payload, reply_payload, corrupt=False, bus_us=300):
    conn.send("c", tg(command, tid, request_payload))
    conn.send("g", tg(command | REPLY, tid, reply_payload, corrupt), gap_us=bus_us)


def main_session(cap):
    c = Connection(cap, 40000, 5000)
    exchange(c, 0x0101, 1, b"", b"\x00")
    # bus configuration confirmation and the gateway's first keep-alive request in one segment
    c.send("c", tg(0x0107, 2, struct.pack("<I", 100000)))
    c.send("g", tg(0x8107, 2, b"\x00"), tg(0x010D, 1, struct.pack("<I", 1000)))
    c.send("c", tg(0x810D, 1, b"\x00"))
    record = (struct.pack("<IBBBBIBBHH", 0x20260001, 1, 0, 16, 3, 100000, 4, 1, 5, 65528)
              + bytes([1, 1]))
    exchange(c, 0x0109, 3, b"", b"\x00" + record)
    exchange(c, 0x010A, 4, b"", b"\x00" + b"korvane-gwsim: uptime 0 s, connections 1 of 4")
    # an I2C read whose confirmation comes in three segments
    c.send("c", tg(0x0110, 5, struct.pack("<HH", 0xA0, 16)))
    reply = tg(0x8110, 5, b"\x00" + bytes(range(0x40, 0x50)))
    c.pending["g"].append((c.buffered["g"] + len(reply["bytes"]), reply))
    c.flush("g", reply["bytes"][:4])
    c.flush("g", reply["bytes"][4:12])
    c.flush("g", reply["bytes"][12:])
    exchange(c, 0x0111, 6, struct.pack("<H", 0x90) + b"\x03\x50\x00", b"\x00\x03\x00")
    c.send("g", tg(0x8111, 6, b"\x00\x03\x00"))  # the same confirmation again: nobody awaits it
    exchange(c, 0x0112, 7, struct.pack("<HB", 0xA0, 2) + struct.pack(">I", 0x1234)
             + struct.pack("<H", 4), b"\x00\xEE\xEE" + b"Korv")
    exchange(c, 0x0113, 8, struct.pack("<HB", 0xAE, 1) + struct.pack(">I", 0x3A5) + b"\x11\x22",
             b"\x20")
    exchange(c, 0x0119, 9, struct.pack("<HHB", 0xA0, 50, 1) + struct.pack(">I", 0x10) + b"\xAA\xBB",
             b"\x25", bus_us=50_000)
    exchange(c, 0x0114, 10, struct.pack("<H", 32) + bytes.fromhex("01 02a0020030 01 03a005 04"),
             b"\x00\x05\x00" + b"Korva")
    exchange(c, 0x0115, 11, b"", b"\x00")
    exchange(c, 0x0116, 12, b"\x90\x01", b"\x00")
    exchange(c, 0x0117, 13, b"\x01", b"\x00\x19")
    exchange(c, 0x0118, 14, b"", b"\xFF")
    exchange(c, 0x0141, 15, struct.pack("<I", 0xA5), b"\x33")
    exchange(c, 0x0140, 16, b"", b"\x00" + struct.pack("<II", 0xA5, 0xA5))
    exchange(c, 0x0104, 17, b"", b"\x00", corrupt=True)
    # keep-alive requests: too short a payload (refused), then interval 0 (supervision off)
    c.send("g", tg(0x010D, 2, b"\xE8\x03"), gap_us=500_000)
    c.send("c", tg(0x810D, 2, b"\xFF"))
    c.send("g", tg(0x010D, 3, struct.pack("<I", 0)), gap_us=500_000)
    c.send("c", tg(0x810D, 3, b"\x00"))
    # a confirmation for an id nobody asked for
    c.send("g", tg(0x8110, 99, b"\x00\x01"))
    # two requests and the first byte of a third in one segment: the cut falls in its length field
    reads = [tg(0x0110, tid, struct.pack("<HH", 0xA2, 1)) for tid in (18, 19, 20)]
    c.pending["c"] += [(c.buffered["c"] + sum(len(r["bytes"]) for r in reads[:i + 1]), r)
                       for i, r in enumerate(reads)]
    joined = b"".join(r["bytes"] for r in reads)
    c.flush("c", joined[:-10])
    c.flush("c", joined[-10:])
    # three confirmations in two segments: the second holds the end of one and a whole one
    replies = [tg(0x8110, tid, b"\x20") for tid in (18, 19, 20)]
    c.pending["g"] += [(c.buffered["g"] + 8 * (i + 1), r) for i, r in enumerate(replies)]
    joined = b"".join(r["bytes"] for r in replies)
    c.flush("g", joined[:13])
    c.flush("g", joined[13:])
    exchange(c, 0x0102, 0, b"", b"\x00")
    c.close()


def impossible_length_session(cap):
    c = Connection(cap, 40001, 5100)
    bad = {"command": None, "id": None, "bytes": bytes([3, 0, 1, 1, 0]),
           "corrupt": False, "length_ok": False}
    c.send("c", bad, tg(0x0101, 1))
    c.send("g", tg(0x8101, 1, b"\x00"))
    c.close()


def short_payload_session(cap):
    """Every command with payloads of 0 to 12 random bytes, each telegram in its own segment."""
    rng = random.Random(15)
    c = Connection(cap, 40003, 5200)
    operations = [0x01, 0x02, 0x04, 0x07, 0x09, 0x0A, 0x0D, 0x10, 0x11, 0x12, 0x13, 0x14,
                  0x15, 0x16, 0x17, 0x18, 0x19, 0x40, 0x41]
    tid = 100
    for op in operations:
        for size in range(13):
            tid += 1
            c.send("c", tg(0x0100 | op, tid, bytes(rng.randrange(256) for _ in range(size))))
            c.send("g", tg(0x8100 | op, tid, bytes(rng.randrange(256) for _ in range(size))))
    c.close()


def other_port_session(cap):
    c = Connection(cap, 40002, 7001)
    exchange(c, 0x0101, 1, b"", b"\x00")
    exchange(c, 0x0102, 0, b"", b"\x00")
    c.close()


def main():
    cap = Capture()
    main_session(cap)
    impossible_length_session(cap)
    short_payload_session(cap)
    other_port_session(cap)
    cap.write(sys.argv[1])
    with open(sys.argv[2], "w") as f:
        json.dump({"telegrams": cap.telegrams, "other_port": 7001, "frames": len(cap.frames)}, f, indent=1)


if __name__ == "__main__":
    main()

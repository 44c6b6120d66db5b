#!/usr/bin/env python3
"""The dissector on the deterministic capture of write_capture.py, read by Debian's tshark."""
import json
import re
import subprocess
import sys
import tempfile
import unittest
from collections import defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from tshark_run import DISSECTOR, frames, tshark  # noqa: E402

REPO = HERE.parents[2]
REPLY = 0x8000
PER_TELEGRAM = ["korvane.length", "korvane.command", "korvane.id", "korvane.checksum.status",
                "korvane.request_in", "korvane.time", "korvane.response_in",
                "korvane.unrequested", "korvane.length.impossible", "korvane.checksum.bad",
                "_ws.malformed"]
# One pass is what a live capture shows; two passes also fill in the confirmation frame
# of each request.
PASSES = {"one pass": [], "two passes": ["-2"]}


def setUpModule():
    global WORK, CAPTURE, SCRIPT, BY_FRAME
    WORK = tempfile.TemporaryDirectory(prefix="korvane-ws-")
    CAPTURE = Path(WORK.name) / "session.pcap"
    script = Path(WORK.name) / "session.json"
    subprocess.run([sys.executable, str(HERE / "write_capture.py"), str(CAPTURE), str(script)], check=True)
    SCRIPT = json.loads(script.read_text())
    # What the default gateway ports show: everything but the session on the other port.
    BY_FRAME = defaultdict(list)
    for t in SCRIPT["telegrams"]:
        if t["port"] != SCRIPT["other_port"]:
            BY_FRAME[t["frame"]].append(t)


def tearDownModule():
    WORK.cleanup()


def frame_of(command, tid):
    return next(t["frame"] for telegrams in BY_FRAME.values() for t in telegrams
                if t["command"] == command and t["id"] == tid)


class ScriptedCapture(unittest.TestCase):
    def test_every_telegram_with_command_id_checksum_and_its_request(self):
        for name, options in PASSES.items():
            with self.subTest(name):
                seen = frames(CAPTURE, PER_TELEGRAM, "-Y", "korvane", *options)
                self.assertEqual(sorted(seen), sorted(BY_FRAME))
                for number, expected in BY_FRAME.items():
                    got = seen[number]
                    framed = [t for t in expected if t["length_ok"]]
                    replies = [t for t in framed if t["command"] & REPLY]
                    matched = [t for t in replies if t["request_frame"]]
                    self.assertEqual(len(got["korvane.length"]), len(expected), number)
                    self.assertEqual(got["korvane.command"], ["0x%04x" % t["command"] for t in framed], number)
                    self.assertEqual(got["korvane.id"], [str(t["id"]) for t in framed], number)
                    self.assertEqual(got["korvane.checksum.status"],
                                     ["1" if t["checksum_ok"] else "0" for t in framed], number)
                    self.assertEqual(len(got["korvane.checksum.bad"]),
                                     sum(not t["checksum_ok"] for t in framed), number)
                    self.assertEqual(got["korvane.request_in"], [str(t["request_frame"]) for t in matched], number)
                    self.assertEqual([round(float(s) * 1e6) for s in got["korvane.time"]],
                                     [t["delay_us"] for t in matched], number)
                    self.assertEqual(len(got["korvane.unrequested"]), len(replies) - len(matched), number)
                    self.assertEqual(len(got["korvane.length.impossible"]), len(expected) - len(framed), number)
                    self.assertEqual(got["_ws.malformed"], [], number)

    def test_requests_point_to_their_confirmation_after_two_passes(self):
        seen = frames(CAPTURE, ["korvane.response_in"], "-Y", "korvane", "-2")
        answered = defaultdict(list)
        for t in (t for telegrams in BY_FRAME.values() for t in telegrams):
            if t["length_ok"] and t["command"] & REPLY and t["request_frame"]:
                answered[t["request_frame"]].append(str(t["frame"]))
        self.assertTrue(answered)
        self.assertEqual({n: v["korvane.response_in"] for n, v in seen.items() if v["korvane.response_in"]},
                         dict(answered))

    def test_script_covers_what_the_capture_must_show(self):
        # Guards the fixture itself: every command in both directions, faults present.
        framed = [t for telegrams in BY_FRAME.values() for t in telegrams if t["length_ok"]]
        operations = {0x01, 0x02, 0x04, 0x07, 0x09, 0x0A, 0x0D, 0x10, 0x11, 0x12, 0x13, 0x14,
                      0x15, 0x16, 0x17, 0x18, 0x19, 0x40, 0x41}
        self.assertEqual({0x0100 | op for op in operations} | {0x8100 | op for op in operations},
                         {t["command"] for t in framed})
        self.assertTrue(any(not t["checksum_ok"] for t in framed))
        unrequested = [t for t in framed if t["command"] & REPLY and t["request_frame"] is None]
        self.assertIn((0x8111, 6), [(t["command"], t["id"]) for t in unrequested])  # a repeated one
        self.assertGreaterEqual(max(len(v) for v in BY_FRAME.values()), 2)

    def test_short_payloads_flagged_without_error(self):
        # request payload sizes below which a command cannot be decoded
        needs = {0x07: 4, 0x0D: 4, 0x10: 4, 0x11: 2, 0x12: 9, 0x13: 7, 0x14: 2, 0x16: 2,
                 0x17: 1, 0x19: 9, 0x41: 4}
        seen = frames(CAPTURE, ["korvane.payload.short", "korvane.status.missing", "_ws.malformed"],
                      "-Y", "korvane && tcp.port == 5200")
        telegrams = [t for ts in BY_FRAME.values() for t in ts if t["port"] == 5200]
        self.assertEqual(sorted(seen), sorted(t["frame"] for t in telegrams))
        for t in telegrams:
            with self.subTest("0x%04X with %d bytes" % (t["command"], t["payload_size"])):
                got = seen[t["frame"]]
                reply = bool(t["command"] & REPLY)
                short = not reply and t["payload_size"] < needs.get(t["command"] & 0xFF, 0)
                self.assertEqual(bool(got["korvane.payload.short"]), short)
                self.assertEqual(bool(got["korvane.status.missing"]), reply and t["payload_size"] == 0)
                self.assertEqual(got["_ws.malformed"], [])

    def test_payload_fields(self):
        # (command, id, field, values), one row per decoder worth checking
        cases = [
            (0x0107, 2, "korvane.bitrate", ["100000"]),
            (0x010D, 1, "korvane.keepalive.interval", ["1000"]),
            (0x010D, 3, "korvane.keepalive.interval", ["0"]),
            (0x810D, 2, "korvane.status.text", ["refused, payload shorter than the interval"]),
            (0x8109, 3, "korvane.info.serial", ["0x20260001"]),
            (0x8109, 3, "korvane.info.bitrate", ["100000"]),
            (0x8109, 3, "korvane.info.max_payload", ["65528"]),
            (0x810A, 4, "korvane.device_status", ["korvane-gwsim: uptime 0 s, connections 1 of 4"]),
            (0x0110, 5, "korvane.read_length", ["16"]),
            (0x8110, 5, "korvane.data", ["404142434445464748494a4b4c4d4e4f"]),
            (0x0111, 6, "korvane.address", ["0x0090"]),
            (0x8111, 6, "korvane.reply_value", ["3"]),
            (0x0112, 7, "korvane.eeprom.offset", ["0x00001234"]),
            (0x0112, 7, "korvane.eeprom.address_bytes", ["2"]),
            (0x8112, 7, "korvane.eeprom.skipped", ["eeee"]),
            (0x8112, 7, "korvane.data", ["4b6f7276"]),
            (0x0113, 8, "korvane.eeprom.select_bits", ["7"]),
            (0x0113, 8, "korvane.eeprom.offset", ["0x000003a5"]),
            (0x8113, 8, "korvane.status.text", ["I2C NACK (No Acknowledge)"]),
            (0x0119, 9, "korvane.eeprom.poll_limit", ["50"]),
            (0x0119, 9, "korvane.eeprom.offset", ["0x00000010"]),
            (0x0119, 9, "korvane.data", ["aabb"]),
            (0x8119, 9, "korvane.status.text", ["I2C Acknowledge Polling timeout occured"]),
            (0x0114, 10, "korvane.sequence.result_size", ["32"]),
            (0x0114, 10, "korvane.sequence.op", ["start", "write 2 bytes to 0xA0", "start",
                                                 "read 5 bytes from 0xA0", "stop"]),
            (0x8114, 10, "korvane.reply_value", ["5"]),
            (0x0116, 12, "korvane.raw.flags", ["0x01"]),
            (0x8117, 13, "korvane.raw.byte", ["0x19"]),
            (0x8118, 14, "korvane.status.text", ["Korvane command failed"]),
            (0x0141, 15, "korvane.digital.value", ["0x000000a5"]),
            (0x8141, 15, "korvane.status.text", ["Unknown error code: 51"]),
            (0x8140, 16, "korvane.digital.second", ["0x000000a5"]),
        ]
        fields = sorted({c[2] for c in cases})
        seen = frames(CAPTURE, fields, "-Y", "korvane")
        for command, tid, field, values in cases:
            with self.subTest("0x%04X id %d %s" % (command, tid, field)):
                self.assertEqual(seen[frame_of(command, tid)][field], values)

    def test_ports_preference_and_decode_as(self):
        other = SCRIPT["other_port"]
        cases = {
            "default ports": ([], {5000: True, 5100: True, other: False}),
            "decode as": (["-d", "tcp.port==%d,korvane" % other], {5000: True, 5100: True, other: True}),
            "port preference": (["-o", "korvane.ports:%d,5100" % other], {5000: False, 5100: True, other: True}),
        }
        for name, (options, decoded) in cases.items():
            with self.subTest(name):
                seen = frames(CAPTURE, ["tcp.port", "korvane.command"], *options)
                for port, expect in decoded.items():
                    shown = [v["korvane.command"] for v in seen.values() if str(port) in v["tcp.port"]]
                    self.assertTrue(shown, port)
                    self.assertEqual(any(shown), expect, port)

    def test_no_malformed_packet_and_no_lua_error(self):
        out, err = tshark("-r", str(CAPTURE), "-2", "-V")
        self.assertIn("Korvane gateway telegram protocol", out)
        for text in ("Malformed Packet", "Lua Error", "Dissector bug"):
            self.assertNotIn(text, out + err)

    def test_result_texts_are_the_library_texts(self):
        # The dissector carries the library's table of device codes (below 0x10000).
        library = dict((int(code, 16), text) for code, text in
                       re.findall(r'\{(0x[0-9A-Fa-f]+),\s*"([^"]*)"\}', (REPO / "src/api/result_text.cpp").read_text()))
        table = re.search(r"local RESULT_TEXTS = \{(.*?)\n\}", DISSECTOR.read_text(), re.S).group(1)
        lua = dict((int(code, 16), text) for code, text in re.findall(r'\[(0x[0-9A-Fa-f]+)\] = "([^"]*)"', table))
        self.assertGreater(len(library), 40)
        self.assertEqual(lua, {code: text for code, text in library.items() if code < 0x10000})


if __name__ == "__main__":
    unittest.main(verbosity=2)

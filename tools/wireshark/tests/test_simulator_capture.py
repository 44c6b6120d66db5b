#!/usr/bin/env python3
"""The dissector on a real session: the library (through the Python package) against the
gateway simulator on loopback, captured by Debian's dumpcap with a filter on the simulator's
port, read by tshark and compared with the simulator's own -v log of every telegram.

Environment: KORVANE_GWSIM (the simulator) and KORVANE_LIBRARY (the shared library).
"""
import os
import random
import re
import select
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(REPO / "python"))
from tshark_run import frames  # noqa: E402

import korvane  # noqa: E402

REPLY = 0x8000
KEEP_ALIVE_MS = 500
CORRUPT_EVERY = 6
# One simulator log line of a telegram: "[  0.005] conn 1: <- id 1 cmd 0x0101 connect: 05 00 ..."
LOG_TELEGRAM = re.compile(r"conn (\d+): (<-|->) id (\d+) cmd 0x([0-9A-F]{4}) (.*?)(?: confirmation)?:")


def start(cmd, ready, timeout=20.0):
    """Starts cmd; returns (process, first line) once a line of its output matches ready,
    or (None, what it printed) when it exits or stays silent."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stream = proc.stdout if ready.startswith("listening") else proc.stderr
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        readable, _, _ = select.select([stream], [], [], deadline - time.monotonic())
        line = stream.readline() if readable else ""
        if not line:
            break
        seen.append(line)
        if line.startswith(ready):
            return proc, line.strip()
    stop(proc)
    return None, "".join(seen)


def stop(proc, drains=()):
    """Stops proc by its PID, then closes its pipes once their readers are done."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for d in drains:
        d.join(timeout=10)
    proc.stdout.close()
    proc.stderr.close()


def drain(stream, into):
    for line in stream:
        into.append(line)


def session(port_index):
    """Every command of the library once or more, with a pause for keep-alive traffic."""
    failures = []
    with korvane.Device("127.0.0.1", port_index=port_index, timeout_ms=2000) as dev:
        calls = [
            lambda: dev.info(), lambda: dev.status(), lambda: dev.read(0xA0, 8),
            lambda: dev.write(0x90, b"\x03\x50\x00"), lambda: dev.reset(),
            lambda: dev.eeprom_write(0x30, b"Korvane", poll=100),
            lambda: dev.eeprom_write(0x40, b"xy"), lambda: dev.eeprom_read(0x30, 7),
            lambda: dev.sequence(bytes.fromhex("0102a0020030 0103a005 04")),
            lambda: dev.raw_send(0x90, 1), lambda: dev.raw_send(0, 0), lambda: dev.raw_start(),
            lambda: dev.raw_send(0x91, 0), lambda: dev.raw_get(1), lambda: dev.raw_get(0),
            lambda: dev.raw_stop(), lambda: dev.write_digital(0xA5), lambda: dev.read_digital(),
            lambda: dev.read(0x44, 1),
        ]
        for i, call in enumerate(calls):
            try:
                call()
            except korvane.KorvaneError as e:
                failures.append((i, e.code))
            if i == 8:
                time.sleep(3 * KEEP_ALIVE_MS / 1000)  # idle: only the keep-alive supervision talks
    return failures


class SimulatorCapture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="korvane-ws-live-")
        cls.capture = Path(cls.work.name) / "live.pcapng"
        sim_path = os.environ["KORVANE_GWSIM"]
        # The simulator's own bind is the free-port check: on a busy index it exits before it
        # announces itself, and the next index is tried.
        sim = None
        for attempt in range(30):
            index = random.randrange(10, 100)
            sim, line = start([sim_path, "--port-index", str(index), "-v", "--keep-alive",
                               str(KEEP_ALIVE_MS), "--corrupt-every", str(CORRUPT_EVERY)], "listening on ")
            if sim:
                break
        assert sim, "the simulator did not start: " + line
        port = 5000 + 100 * index
        log = []
        drains = [threading.Thread(target=drain, args=(s, out)) for s, out in
                  ((sim.stdout, []), (sim.stderr, log))]
        for d in drains:
            d.start()
        dumpcap, line = start(["dumpcap", "-i", "lo", "-f", "tcp port %d" % port, "-w", str(cls.capture)], "File: ")
        try:
            assert dumpcap, "dumpcap did not start capturing: " + line
            cls.failures = session(index)
            time.sleep(0.5)  # let the last segments reach the capture
        finally:
            if dumpcap:
                stop(dumpcap)
            stop(sim, drains)
        cls.log = [m for m in map(LOG_TELEGRAM.search, log) if m]
        cls.corrupted_after = [i for i, line in enumerate(log) if "checksum corrupted" in line]
        cls.raw_log = log
        cls.seen = frames(cls.capture, ["tcp.srcport", "korvane.command", "korvane.id", "korvane.command.name",
                                        "korvane.checksum.status", "korvane.request_in",
                                        "korvane.unrequested", "_ws.malformed"], "-Y", "korvane")
        cls.port = port

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def telegrams(self, to_gateway):
        """The dissector's telegrams of one direction, in stream order: (id, command, name, good checksum)."""
        out = []
        for number in sorted(self.seen):
            f = self.seen[number]
            if (f["tcp.srcport"] != [str(self.port)]) == to_gateway:
                out += zip(map(int, f["korvane.id"]), [int(c, 16) for c in f["korvane.command"]],
                           f["korvane.command.name"], [s == "1" for s in f["korvane.checksum.status"]])
        return out

    def test_session_covers_every_command_and_the_faults(self):
        commands = {int(m.group(4), 16) for m in self.log}
        operations = {0x01, 0x02, 0x04, 0x07, 0x09, 0x0A, 0x0D, 0x10, 0x11, 0x12, 0x13, 0x14,
                      0x15, 0x16, 0x17, 0x18, 0x19, 0x40, 0x41}
        self.assertEqual(commands, {0x0100 | op for op in operations} | {0x8100 | op for op in operations})
        self.assertGreaterEqual(len(self.corrupted_after), 2)
        self.assertIn(0xA0000, [code for _, code in self.failures])  # the library saw them too

    def test_every_telegram_as_the_simulator_logged_it(self):
        for direction, to_gateway in (("<-", True), ("->", False)):
            with self.subTest(direction):
                logged = [(int(m.group(3)), int(m.group(4), 16), m.group(5))
                          for m in self.log if m.group(2) == direction]
                shown = [(tid, command, name) for tid, command, name, _ in self.telegrams(to_gateway)]
                self.assertEqual(shown, logged)

    def test_corrupted_checksums_flagged_and_only_those(self):
        # The simulator notes the corruption right after the request whose confirmation it spoils.
        expected = []
        for note in self.corrupted_after:
            request = next(LOG_TELEGRAM.search(l) for l in reversed(self.raw_log[:note]) if LOG_TELEGRAM.search(l))
            expected.append((int(request.group(3)), int(request.group(4), 16) | REPLY))
        flagged = [(tid, command) for tid, command, _, good in self.telegrams(False) + self.telegrams(True) if not good]
        self.assertEqual(sorted(flagged), sorted(expected))

    def test_every_confirmation_matched_and_no_malformed_packet(self):
        confirmations = sum(1 for m in self.log if int(m.group(4), 16) & REPLY)
        matched = sum(len(f["korvane.request_in"]) for f in self.seen.values())
        self.assertEqual(matched, confirmations)
        self.assertFalse([n for n, f in self.seen.items() if f["korvane.unrequested"] or f["_ws.malformed"]])


if __name__ == "__main__":
    unittest.main(verbosity=2)

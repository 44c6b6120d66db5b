"""The console's side of the gateway: one supervised connection, every call timed and logged,
and the bus operations the page offers built from the device's methods."""

from __future__ import annotations

import itertools
import queue
import threading
import time
from collections import deque
from typing import Any, Callable, Deque, Dict, List, Optional

from .. import Device, KorvaneError, ResultCode, error_text, load_library, version
from .._library import Library

__all__ = ["Events", "Traffic", "Session", "parse_hex", "decode_info", "parse_raw_steps"]

# Result classes that mean the connection itself is gone (socket failure, not connected);
# the low 16 bits may carry the device kind and status.
_LOSS_CLASSES = (ResultCode.SOCKET_ERROR, ResultCode.NOT_CONNECTED)

# Addresses a scan probes: the reserved ones at both ends stay untouched.
SCAN_FIRST, SCAN_LAST = 0x08, 0x77

MAX_TRANSFER = 0x10000  # largest read or register dump the page may ask for, in bytes
MAX_EEPROM = 0x100000  # largest EEPROM range of one job


def is_loss(code: int) -> bool:
    return (code & 0xFFFF0000) in _LOSS_CLASSES


def parse_hex(text: str) -> bytes:
    """Bytes from hex text: pairs of digits, optionally separated by spaces or commas, each
    word optionally prefixed with 0x ("01 02a0 0x30" is 01 02 a0 30)."""
    digits = []
    for word in text.replace(",", " ").split():
        if word.lower().startswith("0x"):
            word = word[2:]
        if len(word) % 2:
            raise ValueError(f"'{word}' is not a whole number of hex bytes")
        digits.append(word)
    try:
        return bytes.fromhex("".join(digits))
    except ValueError:
        raise ValueError(f"not hex bytes: {text.strip()!r}") from None


def decode_info(record: bytes) -> Dict[str, Any]:
    """The device information record as fields; byte 19 = 1 marks the layout decoded here,
    other layouts are shown as raw bytes only."""
    fields: Dict[str, Any] = {"record": record.hex(" ")}
    if len(record) < 20 or record[19] != 1:
        return fields

    def le16(at: int) -> int:
        return record[at] | record[at + 1] << 8

    fields.update({
        "serial": f"0x{le16(0) | le16(2) << 16:08x}",
        "firmware": f"{record[4]}.{record[5]}",
        "lines": record[6],
        "devices": record[7],
        "bitrate": le16(8) | le16(10) << 16,
        "connections": f"{record[13]} of {record[12]}",
        "write_cycle_ms": le16(14),
        "max_payload": le16(16),
        "device_kind": record[18],
    })
    return fields


def parse_raw_steps(text: str) -> List[List[Any]]:
    """Raw steps, one a line: start, send BYTE [FLAGS], get [FLAGS], stop."""
    steps: List[List[Any]] = []
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        name, args = words[0].lower(), words[1:]
        wanted = {"start": (0, 0), "stop": (0, 0), "send": (1, 2), "get": (0, 1)}.get(name)
        if wanted is None:
            raise ValueError(f"line {number}: unknown step '{words[0]}' (start, send, get, stop)")
        if not wanted[0] <= len(args) <= wanted[1]:
            raise ValueError(f"line {number}: {name} takes {wanted[0]} to {wanted[1]} numbers")
        try:
            values = [int(a, 0) for a in args]
        except ValueError:
            raise ValueError(f"line {number}: not a number in '{line.strip()}'") from None
        if any(not 0 <= v <= 0xFF for v in values):
            raise ValueError(f"line {number}: values are bytes (0 to 0xff)")
        steps.append([name, *values])
    if not steps:
        raise ValueError("no steps")
    return steps


class Events:
    """Fan-out of live events to every open event stream. A subscriber that falls too far
    behind is dropped; its page reloads the state when it reconnects."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._queues: List["queue.Queue[Optional[tuple]]"] = []

    def subscribe(self) -> "queue.Queue[Optional[tuple]]":
        q: "queue.Queue[Optional[tuple]]" = queue.Queue(maxsize=5000)
        with self._lock:
            self._queues.append(q)
        return q

    def unsubscribe(self, q: "queue.Queue[Optional[tuple]]") -> None:
        with self._lock:
            if q in self._queues:
                self._queues.remove(q)

    def publish(self, kind: str, data: Any) -> None:
        with self._lock:
            for q in list(self._queues):
                try:
                    q.put_nowait((kind, data))
                except queue.Full:
                    self._queues.remove(q)
                    q.queue.clear()
                    q.put_nowait(None)

    def close(self) -> None:
        with self._lock:
            for q in self._queues:
                q.put(None)
            self._queues.clear()


class Traffic:
    """A log of the calls the console made, with a histogram of their durations."""

    #: Upper bounds of the histogram bins in milliseconds; the last bin holds the rest.
    EDGES_MS = (0.25, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000)

    def __init__(self, events: Events, keep: int = 2000) -> None:
        self._events = events
        self._lock = threading.Lock()
        self._entries: Deque[Dict[str, Any]] = deque(maxlen=keep)
        self._counts = [0] * (len(self.EDGES_MS) + 1)
        self._seq = itertools.count(1)

    @classmethod
    def bin_of(cls, ms: float) -> int:
        for i, edge in enumerate(cls.EDGES_MS):
            if ms < edge:
                return i
        return len(cls.EDGES_MS)

    def record(self, op: str, args: str, code: Optional[int], text: str, ms: float, result: str = "") -> None:
        entry = {"op": op, "args": args, "code": code, "text": text, "ms": round(ms, 3), "result": result,
                 "time": time.time(), "bin": self.bin_of(ms)}
        with self._lock:
            entry["seq"] = next(self._seq)
            self._entries.append(entry)
            self._counts[entry["bin"]] += 1
            # Published under the lock so streams see entries in sequence order.
            self._events.publish("traffic", entry)

    def snapshot(self, last: int = 500) -> Dict[str, Any]:
        with self._lock:
            entries = list(self._entries)[-last:]
            return {"entries": entries, "edges_ms": list(self.EDGES_MS), "counts": list(self._counts)}


class Job:
    """A long EEPROM transfer running in its own thread; progress goes out as events."""

    def __init__(self, job_id: int, kind: str, total: int, events: Events) -> None:
        self.id = job_id
        self.kind = kind
        self.total = total
        self.done = 0
        self.state = "running"
        self.result: Dict[str, Any] = {}
        self.error: Optional[Dict[str, Any]] = None
        self._events = events

    def view(self) -> Dict[str, Any]:
        return {"id": self.id, "kind": self.kind, "total": self.total, "done": self.done, "state": self.state,
                "result": self.result, "error": self.error}

    def advance(self, n: int) -> None:
        self.done += n
        self._events.publish("job", {"id": self.id, "kind": self.kind, "total": self.total, "done": self.done,
                                     "state": self.state})

    def finish(self, state: str, result: Optional[Dict[str, Any]] = None,
               error: Optional[Dict[str, Any]] = None) -> None:
        self.state = state
        self.result = result or {}
        self.error = error
        self._events.publish("job", self.view())


def error_view(exc: BaseException) -> Dict[str, Any]:
    """An error as the page shows it: the library's code and text, or the reason an input
    was refused (code None)."""
    if isinstance(exc, KorvaneError):
        code = exc.code & 0xFFFFFFFF
        return {"code": code, "hex": f"0x{code:X}", "text": exc.text}
    return {"code": None, "hex": None, "text": str(exc)}


class Session:
    """One gateway connection, supervised: opened at start, reopened after a loss, the
    digital lines refreshed while it lives. Every library call goes through :meth:`call`."""

    def __init__(self, host: str, port_index: int, bitrate: int, timeout_ms: int, *,
                 library: Optional[Library] = None, refresh_s: float = 1.0, retry_s: float = 1.0) -> None:
        self.host = host
        self.port_index = port_index
        self.bitrate = bitrate
        self.timeout_ms = timeout_ms
        self.library = library or load_library()
        self.refresh_s = refresh_s
        self.retry_s = retry_s
        self.events = Events()
        self.traffic = Traffic(self.events)
        self._ok_text = error_text(0, library=self.library)
        self._lock = threading.Lock()  # guards _device, _state, _info, _lines, _jobs
        # Held by operations of several calls that must not interleave on the bus (a pointer
        # write and its read, raw steps, a scan).
        self.bus_lock = threading.Lock()
        self._device: Optional[Device] = None
        self._state: Dict[str, Any] = {"state": "connecting", "error": None, "since": time.time()}
        self._info: Dict[str, Any] = {}
        self._status = ""
        self._lines: Optional[Dict[str, int]] = None
        self._jobs: Dict[int, Job] = {}
        self._job_ids = itertools.count(1)
        self._wake = threading.Event()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._supervise, name="korvane-console-supervisor", daemon=True)
        self.version = version(library=self.library)

    # -- life cycle ---------------------------------------------------------------------

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stopping.set()
        self._wake.set()
        self._thread.join(timeout=10)
        with self._lock:
            device, self._device = self._device, None
        if device is not None:
            try:
                device.close()
            except KorvaneError:
                pass
        self.events.close()

    def reconnect(self) -> None:
        """Close the connection (lost or not) and open a new one at once."""
        with self._lock:
            device, self._device = self._device, None
            self._set_state("connecting", None)
        if device is not None:
            self._close_logged(device)
        self._wake.set()

    def snapshot(self) -> Dict[str, Any]:
        with self._lock:
            return {"connection": dict(self._state), "info": dict(self._info), "status": self._status,
                    "lines": self._lines, "version": self.version,
                    "target": {"host": self.host, "port_index": self.port_index, "port": 5000 + 100 * self.port_index,
                               "bitrate": self.bitrate, "timeout_ms": self.timeout_ms},
                    "jobs": [job.view() for job in self._jobs.values() if job.state == "running"]}

    def _set_state(self, state: str, error: Optional[Dict[str, Any]]) -> None:
        # Called with _lock held.
        if self._state["state"] == state and self._state["error"] == error:
            return
        self._state = {"state": state, "error": error, "since": time.time()}
        self.events.publish("connection", dict(self._state))

    # -- calls --------------------------------------------------------------------------

    def call(self, op: str, args: str, fn: Callable[[Device], Any],
             describe: Callable[[Any], str] = lambda value: "") -> Any:
        """Run *fn* on the current device, time it and log it; a code that means the
        connection is gone marks the session lost, so the supervisor reopens it."""
        with self._lock:
            device = self._device
            state = dict(self._state)
        if device is None:
            # Nothing is sent without a connection; the page gets the library's own text.
            raise KorvaneError(ResultCode.NOT_CONNECTED, error_text(ResultCode.NOT_CONNECTED, library=self.library))
        start = time.perf_counter()
        try:
            value = fn(device)
        except KorvaneError as exc:
            self.traffic.record(op, args, exc.code & 0xFFFFFFFF, exc.text, (time.perf_counter() - start) * 1000)
            if is_loss(exc.code):
                with self._lock:
                    if self._device is device:
                        self._set_state("lost", error_view(exc))
                self._wake.set()
            raise
        self.traffic.record(op, args, 0, self._ok_text, (time.perf_counter() - start) * 1000, describe(value))
        if state["state"] != "connected":
            with self._lock:
                if self._device is device:
                    self._set_state("connected", None)
        return value

    def _close_logged(self, device: Device) -> None:
        start = time.perf_counter()
        try:
            device.close()
            self.traffic.record("close", "", 0, self._ok_text, (time.perf_counter() - start) * 1000)
        except KorvaneError as exc:
            self.traffic.record("close", "", exc.code & 0xFFFFFFFF, exc.text, (time.perf_counter() - start) * 1000)

    def _open(self) -> None:
        args = f"{self.host} port index {self.port_index}, {self.bitrate} bit/s, {self.timeout_ms} ms"
        start = time.perf_counter()
        try:
            device = Device(self.host, self.port_index, self.bitrate, self.timeout_ms, library=self.library)
        except KorvaneError as exc:
            self.traffic.record("open", args, exc.code & 0xFFFFFFFF, exc.text, (time.perf_counter() - start) * 1000)
            with self._lock:
                self._set_state("lost" if self._state["state"] == "lost" else "unreachable", error_view(exc))
            return
        self.traffic.record("open", args, 0, self._ok_text, (time.perf_counter() - start) * 1000,
                            f"handle {device.handle}")
        with self._lock:
            old, self._device = self._device, device
            self._set_state("connected", None)
        if old is not None:
            self._close_logged(old)
        self._load_device_facts()

    def _load_device_facts(self) -> None:
        try:
            record = self.call("info", "", lambda d: d.info(), lambda r: r.hex(" "))
            status = self.call_status()
        except KorvaneError:
            return
        with self._lock:
            self._info = decode_info(record)
            self._status = status
        self.events.publish("device", {"info": decode_info(record), "status": status})

    def call_status(self) -> str:
        # The library reports no code for the status request: an empty text is its failure.
        with self._lock:
            device = self._device
        if device is None:
            raise KorvaneError(ResultCode.NOT_CONNECTED, error_text(ResultCode.NOT_CONNECTED, library=self.library))
        start = time.perf_counter()
        text = device.status()
        self.traffic.record("status", "", None, "no result code for this request",
                            (time.perf_counter() - start) * 1000, text)
        with self._lock:
            self._status = text
        return text

    def _supervise(self) -> None:
        while not self._stopping.is_set():
            with self._lock:
                connected = self._device is not None and self._state["state"] == "connected"
            if connected:
                try:
                    self.read_lines()
                except KorvaneError:
                    pass
                wait = self.refresh_s
            else:
                self._open()
                with self._lock:
                    connected = self._state["state"] == "connected"
                wait = self.refresh_s if connected else self.retry_s
            self._wake.wait(wait)
            self._wake.clear()

    # -- bus scan -----------------------------------------------------------------------

    def scan(self, mode: str = "auto") -> Dict[str, Any]:
        """Probe 0x08-0x77 (7-bit): a one-byte read or a zero-length write, auto reading where
        a write could change a device (0x30-0x37, 0x50-0x5f). A NACK means absent; any other
        failure ends the scan."""
        if mode not in ("auto", "read", "write"):
            raise ValueError("scan mode is auto, read or write")
        found: List[int] = []
        with self.bus_lock:
            for a in range(SCAN_FIRST, SCAN_LAST + 1):
                read = mode == "read" or (mode == "auto" and (0x30 <= a <= 0x37 or 0x50 <= a <= 0x5F))
                try:
                    if read:
                        self.call("read", f"0x{a << 1:02x} n=1", lambda d, a=a: d.read(a << 1, 1), _hex_bytes)
                    else:
                        self.call("write", f"0x{a << 1:02x} n=0", lambda d, a=a: d.write(a << 1, b""), _reply)
                except KorvaneError as exc:
                    if exc.code == ResultCode.I2C_NACK:
                        continue
                    raise
                found.append(a)
        return {"first": SCAN_FIRST, "last": SCAN_LAST, "found": found, "mode": mode}

    # -- registers ----------------------------------------------------------------------

    def dump(self, address: int, width: int, start: int, length: int) -> Dict[str, Any]:
        """Set the register pointer (width 1 or 2 bytes, big-endian; 0 for none) and read
        *length* bytes from the 7-bit *address*."""
        _check_address(address)
        pointer = _pointer(width, start if width else 0)  # without a pointer the start is the device's
        if not 1 <= length <= MAX_TRANSFER - 8:
            raise ValueError(f"length must be from 1 to {MAX_TRANSFER - 8}")
        a8 = address << 1
        with self.bus_lock:
            if width:
                self.call("write", f"0x{a8:02x} {pointer.hex(' ')}", lambda d: d.write(a8, pointer), _reply)
            data = self.call("read", f"0x{a8:02x} n={length}", lambda d: d.read(a8, length), _hex_bytes)
        return {"address": address, "width": width, "start": start if width else 0, "data": data.hex()}

    def write_register(self, address: int, width: int, register: int, data: bytes) -> Dict[str, Any]:
        """Write *data* to register *register*: the pointer bytes then the data in one transfer."""
        _check_address(address)
        if not data and not width:
            raise ValueError("nothing to write")
        payload = _pointer(width, register if width else 0) + data
        a8 = address << 1
        reply = self.call("write", f"0x{a8:02x} {payload.hex(' ')}", lambda d: d.write(a8, payload), _reply)
        return {"reply_value": reply}

    # -- EEPROM -------------------------------------------------------------------------

    def start_job(self, kind: str, total: int, work: Callable[[Job], Dict[str, Any]]) -> Job:
        with self._lock:
            job = Job(next(self._job_ids), kind, total, self.events)
            self._jobs[job.id] = job
            # Finished jobs are kept for late readers, but not forever.
            for old in [j for j in self._jobs if j < job.id - 20]:
                del self._jobs[old]

        def run() -> None:
            try:
                result = work(job)
            except (KorvaneError, ValueError) as exc:
                job.finish("failed", error=error_view(exc))
            else:
                job.finish("done", result)

        self.events.publish("job", job.view())
        threading.Thread(target=run, name=f"korvane-console-job-{job.id}", daemon=True).start()
        return job

    def job(self, job_id: int) -> Optional[Job]:
        with self._lock:
            return self._jobs.get(job_id)

    def eeprom_read_job(self, chip_select: int, mode: int, offset: int, length: int, block: int) -> Job:
        _eeprom_range(offset, length, block)

        def work(job: Job) -> Dict[str, Any]:
            data = self._eeprom_read_blocks(job, chip_select, mode, offset, length, block)
            return {"offset": offset, "data": data.hex()}

        return self.start_job("read", length, work)

    def eeprom_write_job(self, chip_select: int, mode: int, offset: int, data: bytes, block: int,
                         poll: int) -> Job:
        """Write in blocks, each with acknowledge polling up to *poll* ms (0: no polling), so
        progress is reported after every block."""
        _eeprom_range(offset, len(data), block)
        if not 0 <= poll <= 0xFFFF:
            raise ValueError("poll must be from 0 to 65535 ms")

        def work(job: Job) -> Dict[str, Any]:
            blocks = 0
            for at in range(0, len(data), block):
                chunk = data[at:at + block]
                where = offset + at
                self.call("eeprom_write", f"cs={chip_select} mode=0x{mode:04x} offset=0x{where:04x} "
                          f"n={len(chunk)}" + (f" poll={poll}" if poll else ""),
                          lambda d: d.eeprom_write(where, chunk, chip_select=chip_select, mode=mode,
                                                   poll=poll or None))
                blocks += 1
                job.advance(len(chunk))
            return {"offset": offset, "length": len(data), "blocks": blocks}

        return self.start_job("write", len(data), work)

    def eeprom_verify_job(self, chip_select: int, mode: int, offset: int, expected: bytes, block: int) -> Job:
        _eeprom_range(offset, len(expected), block)

        def work(job: Job) -> Dict[str, Any]:
            actual = self._eeprom_read_blocks(job, chip_select, mode, offset, len(expected), block)
            differ = [i for i, (a, b) in enumerate(zip(actual, expected)) if a != b]
            return {"offset": offset, "length": len(expected), "identical": not differ,
                    "differences": len(differ), "first_difference": offset + differ[0] if differ else None,
                    "data": actual.hex()}

        return self.start_job("verify", len(expected), work)

    def _eeprom_read_blocks(self, job: Job, chip_select: int, mode: int, offset: int, length: int,
                            block: int) -> bytes:
        out = bytearray()
        for at in range(0, length, block):
            n = min(block, length - at)
            where = offset + at
            out += self.call("eeprom_read", f"cs={chip_select} mode=0x{mode:04x} offset=0x{where:04x} n={n}",
                             lambda d: d.eeprom_read(where, n, chip_select=chip_select, mode=mode), _hex_bytes)
            job.advance(n)
        return bytes(out)

    # -- digital lines ------------------------------------------------------------------

    def read_lines(self) -> Dict[str, int]:
        lines = self.call("read_digital", "", lambda d: d.read_digital(),
                          lambda v: f"inputs 0x{v.first:08x} outputs 0x{v.second:08x}")
        view = {"inputs": lines.first, "outputs": lines.second}
        with self._lock:
            changed = view != self._lines
            self._lines = view
        if changed:
            self.events.publish("lines", view)
        return view

    def write_lines(self, value: int) -> Dict[str, int]:
        if not 0 <= value <= 0xFFFFFFFF:
            raise ValueError("the outputs are a 32-bit value")
        self.call("write_digital", f"0x{value:08x}", lambda d: d.write_digital(value))
        return self.read_lines()

    def toggle_line(self, line: int) -> Dict[str, int]:
        if not 0 <= line <= 31:
            raise ValueError("lines are numbered 0 to 31")
        current = self.read_lines()
        return self.write_lines(current["outputs"] ^ (1 << line))

    # -- sequences and raw steps --------------------------------------------------------

    def sequence(self, commands: bytes, result_size: int) -> Dict[str, Any]:
        if not commands:
            raise ValueError("the sequence is empty")
        if not 0 <= result_size <= 0xFFFF:
            raise ValueError("result size must be from 0 to 65535")
        result = self.call("sequence", f"{commands.hex(' ')} size={result_size}",
                           lambda d: d.sequence(commands, result_size),
                           lambda r: f"reply value {r.reply_value}, {r.data.hex(' ')}")
        return {"reply_value": result.reply_value, "data": result.data.hex()}

    def raw(self, steps: List[List[Any]]) -> Dict[str, Any]:
        """Run raw steps in order; the first failure ends the list and is reported with its step."""
        done: List[Dict[str, Any]] = []
        with self.bus_lock:
            for step in steps:
                name, values = step[0], step[1:]
                label = " ".join([name] + [f"0x{v:02x}" for v in values])
                try:
                    if name == "start":
                        self.call("raw_start", "", lambda d: d.raw_start())
                        done.append({"step": label, "value": None})
                    elif name == "stop":
                        self.call("raw_stop", "", lambda d: d.raw_stop())
                        done.append({"step": label, "value": None})
                    elif name == "send":
                        first, second = values[0], values[1] if len(values) > 1 else 0
                        self.call("raw_send", f"0x{first:02x} 0x{second:02x}",
                                  lambda d: d.raw_send(first, second))
                        done.append({"step": label, "value": None})
                    else:
                        flags = values[0] if values else 0
                        byte = self.call("raw_get", f"0x{flags:02x}", lambda d: d.raw_get(flags),
                                         lambda b: f"0x{b:02x}")
                        done.append({"step": label, "value": byte})
                except KorvaneError as exc:
                    return {"steps": done, "failed": {"step": label, "error": error_view(exc)}}
        return {"steps": done, "failed": None}

    def bus_reset(self) -> None:
        self.call("reset", "", lambda d: d.reset())


def _hex_bytes(data: bytes) -> str:
    return data[:32].hex(" ") + (" ..." if len(data) > 32 else "")


def _reply(value: int) -> str:
    return f"reply value {value}"


def _check_address(address: int) -> None:
    if not 0 <= address <= 0x7F:
        raise ValueError("the address is 7-bit: 0x00 to 0x7f")


def _pointer(width: int, register: int) -> bytes:
    # Register pointers go out most significant byte first.
    if width not in (0, 1, 2):
        raise ValueError("the pointer width is none, 1 or 2 bytes")
    if not 0 <= register < (1 << (8 * width) if width else 1):
        raise ValueError(f"register 0x{register:x} does not fit a {width}-byte pointer")
    return register.to_bytes(width, "big")


def _eeprom_range(offset: int, length: int, block: int) -> None:
    if not 0 <= offset <= 0xFFFFFFFF:
        raise ValueError("the offset is 32-bit")
    if not 1 <= length <= MAX_EEPROM:
        raise ValueError(f"length must be from 1 to {MAX_EEPROM}")
    if not 1 <= block <= MAX_TRANSFER - 16:
        raise ValueError(f"the block size must be from 1 to {MAX_TRANSFER - 16}")

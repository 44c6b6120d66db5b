"""Plain I2C transfers on a gateway with 7-bit addresses and the errors of a Linux adapter.

The bus classes :class:`korvane.SMBus` and :class:`korvane.busio.I2C` share this layer. Every
transfer is one of the library's calls; a write followed by a read is, by default, two of
them (``I2CWrite``, then ``I2CRead``), so a stop condition lies between the two. With
``repeated_start=True`` a group of transfers runs as one gateway sequence (``I2CSequence``)
with repeated starts between them and one stop at the end; the meaning of sequences is the
gateway's, so this is a choice the user makes.

Failures raise :class:`OSError` with the errno a Linux I2C adapter reports, the library's
:class:`~korvane.KorvaneError` chained as the cause:

============================================  ==========================
library result                                errno
============================================  ==========================
no acknowledge of the address                 ``ENXIO``
no acknowledge of a data byte                 ``EREMOTEIO``
bus or acknowledge-polling time-out (0x121,   ``ETIMEDOUT``
0x125), no reply in time (0x40000)
connection lost or unusable, bad reply,       ``EIO``
command failed (0xFF)
argument refused (0x920000)                   ``EINVAL``
handle closed (0x900000)                      ``EBADF``
============================================  ==========================

The gateway's reply to a refused write does not say which byte was refused. A read can only
be refused at its address, and so can a write without data bytes; for a refused write with
data this layer asks the address once more with a write of no data bytes: refused again, it
was the address (``ENXIO``), else a data byte (``EREMOTEIO``). That extra transfer happens
only after a refusal.
"""

from __future__ import annotations

import errno
import os
import threading
from typing import List, Optional, Sequence, Tuple

from .device import Device
from .errors import KorvaneError, ResultCode

__all__ = ["Transfers", "bus_error", "check_address"]

_ERRNO = {
    ResultCode.I2C_BUS_TIMEOUT: errno.ETIMEDOUT,
    ResultCode.I2C_POLL_TIMEOUT: errno.ETIMEDOUT,
    ResultCode.TIMEOUT: errno.ETIMEDOUT,
    ResultCode.INVALID_PARAMETER: errno.EINVAL,
    ResultCode.INVALID_HANDLE: errno.EBADF,
}

# Sequence operation codes of the gateway.
_SEQ_START, _SEQ_WRITE, _SEQ_READ, _SEQ_STOP = 1, 2, 3, 4
_SEQ_MAX_COUNT = 255  # a sequence operation's byte count is one byte


def bus_error(code: int, detail: str = "") -> OSError:
    """An :class:`OSError` with *code*'s errno and its strerror text, *detail* appended."""
    text = os.strerror(code) + (f": {detail}" if detail else "")
    return OSError(code, text)


def _errno_of(err: KorvaneError) -> int:
    return _ERRNO.get(err.code & 0xFFFFFFFF, errno.EIO)


def check_address(address: int) -> int:
    """*address* if it is a 7-bit address; else OSError EINVAL."""
    if not isinstance(address, int) or not 0 <= address <= 0x7F:
        raise bus_error(errno.EINVAL, f"address {address!r} is not a 7-bit address")
    return address


class Transfers:
    """Transfers on one open :class:`~korvane.Device`, addressed with 7-bit addresses.

    A lock keeps the transfers of one group (a write and its read) together against other
    threads using the same object.
    """

    def __init__(self, device: Device, repeated_start: bool = False) -> None:
        self.device = device
        self.repeated_start = repeated_start
        self.lock = threading.RLock()

    # -- single transfers ---------------------------------------------------------------

    def write(self, address: int, data: bytes) -> None:
        """One write transfer (no data bytes: a quick write)."""
        with self.lock:
            self._write(check_address(address), bytes(data))

    def read(self, address: int, count: int) -> bytes:
        """One read transfer of *count* bytes."""
        with self.lock:
            return self._read(check_address(address), count)

    def probe(self, address: int) -> bool:
        """True when the address is acknowledged by a write without data bytes."""
        try:
            self.device.write(check_address(address) << 1, b"")
        except KorvaneError as err:
            if err.code == ResultCode.I2C_NACK:
                return False
            raise bus_error(_errno_of(err), str(err)) from err
        return True

    # -- groups ---------------------------------------------------------------------------

    def write_read(self, address: int, data: bytes, count: int) -> bytes:
        """A write of *data*, then a read of *count* bytes from the same address."""
        return self.combined([(address, False, bytes(data)), (address, True, count)])[0]

    def combined(self, messages: Sequence[Tuple[int, bool, object]]) -> List[bytes]:
        """Run (address, is_read, data or count) messages in order; returns the bytes of
        each read message. Separate transfers by default, one sequence with repeated starts
        when this object was made with ``repeated_start=True``."""
        for address, _, _ in messages:
            check_address(address)
        with self.lock:
            if self.repeated_start:
                return self._sequence(messages)
            results = []
            for address, is_read, what in messages:
                if is_read:
                    results.append(self._read(address, int(what)))  # type: ignore[call-overload]
                else:
                    self._write(address, bytes(what))  # type: ignore[call-overload]
            return results

    # -- helpers --------------------------------------------------------------------------

    def _write(self, address: int, data: bytes) -> None:
        try:
            self.device.write(address << 1, data)
        except KorvaneError as err:
            raise self._refusal(err, [address] if data else []) from err
        except ValueError as err:
            raise bus_error(errno.EINVAL, str(err)) from err

    def _read(self, address: int, count: int) -> bytes:
        try:
            return self.device.read((address << 1) | 1, count)
        except KorvaneError as err:
            raise self._refusal(err, []) from err
        except ValueError as err:
            raise bus_error(errno.EINVAL, str(err)) from err

    def _refusal(self, err: KorvaneError, data_written_to: List[int]) -> OSError:
        """The OSError for a failed transfer; *data_written_to* lists the addresses that
        were sent data bytes, where a refusal may have been a data byte's."""
        if err.code != ResultCode.I2C_NACK:
            return bus_error(_errno_of(err), str(err))
        for address in data_written_to:
            if not self.probe(address):
                return bus_error(errno.ENXIO, f"address 0x{address:02x} not acknowledged")
        if data_written_to:
            return bus_error(errno.EREMOTEIO, "data byte not acknowledged")
        return bus_error(errno.ENXIO, "address not acknowledged")

    def _sequence(self, messages: Sequence[Tuple[int, bool, object]]) -> List[bytes]:
        program = bytearray()
        read_sizes: List[int] = []
        written_to: List[int] = []
        for address, is_read, what in messages:
            if is_read:
                count = int(what)  # type: ignore[call-overload]
                if count > _SEQ_MAX_COUNT:
                    raise bus_error(errno.EOPNOTSUPP, f"a read of {count} bytes does not fit one sequence step")
                program += bytes([_SEQ_START, _SEQ_READ, (address << 1) | 1, count])
                read_sizes.append(count)
            else:
                data = bytes(what)  # type: ignore[call-overload]
                if len(data) > _SEQ_MAX_COUNT:
                    raise bus_error(errno.EOPNOTSUPP, f"a write of {len(data)} bytes does not fit one sequence step")
                program += bytes([_SEQ_START, _SEQ_WRITE, address << 1, len(data)]) + data
                if data and address not in written_to:
                    written_to.append(address)
        program.append(_SEQ_STOP)
        total = sum(read_sizes)
        try:
            result = self.device.sequence(bytes(program), max(total, 1))
        except KorvaneError as err:
            raise self._refusal(err, written_to) from err
        except ValueError as err:
            raise bus_error(errno.EINVAL, str(err)) from err
        if len(result.data) != total:
            raise bus_error(errno.EIO, f"the sequence delivered {len(result.data)} of {total} bytes")
        out, at = [], 0
        for size in read_sizes:
            out.append(result.data[at:at + size])
            at += size
        return out


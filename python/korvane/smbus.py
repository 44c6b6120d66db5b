"""An SMBus object with the methods and semantics of smbus2's ``SMBus``, on a gateway.

Drivers written for smbus2 (or the ``smbus`` module) take it in place of a kernel bus::

    import bme280, korvane

    with korvane.SMBus("127.0.0.1", port_index=0) as bus:
        print(bus.read_byte_data(0x76, 0xD0))      # chip id
        print(bme280.sample(bus, 0x76))

Addresses are 7-bit, as on Linux; the gateway gets them in 8-bit form. How each SMBus
transaction becomes the library's calls (by default the write that selects a register and
the read that follows are two transfers with a stop condition between them; with
``repeated_start=True`` they are one gateway sequence with a repeated start):

==========================  ==================================================
method                      transfers
==========================  ==================================================
``write_quick``             write of no bytes
``read_byte``               read 1
``write_byte``              write [value]
``read_byte_data``          write [register], read 1
``write_byte_data``         write [register, value]
``read_word_data``          write [register], read 2 (low byte first)
``write_word_data``         write [register, low, high]
``process_call``            write [register, low, high], read 2
``read_block_data``         write [register], read 33: count byte + 32 bytes,
                            of which the first count are returned
``write_block_data``        write [register, count, data...]
``block_process_call``      write [register, count, data...], read 33
``read_i2c_block_data``     write [register], read length
``write_i2c_block_data``    write [register, data...]
``i2c_rdwr``                each message one transfer, in order
==========================  ==================================================

A block read always clocks out 32 bytes after the count, since a transfer's length is fixed
before it starts. Failures raise :class:`OSError` with the errno of a Linux adapter (see
:mod:`korvane._transfers`): ``ENXIO`` for an address nobody acknowledges, ``EREMOTEIO`` for
a refused data byte, ``ETIMEDOUT``, ``EIO`` for a lost gateway, ``EINVAL`` for a bad
argument, ``EOPNOTSUPP`` for what is not emulated (PEC, ten-bit addresses, message flags
other than read and stop), ``EPROTO`` for a block count above 32, ``EBADF`` after
:meth:`SMBus.close`.
"""

from __future__ import annotations

import ctypes
import enum
import errno
from typing import Iterable, List, Optional, Union

from ._library import Library, PathLike
from ._transfers import Transfers, bus_error, check_address
from .device import Device
from .errors import KorvaneError, ResultCode

__all__ = ["SMBus", "I2cFunc", "I2C_M_RD", "I2C_M_STOP", "I2C_SMBUS_BLOCK_MAX"]

I2C_SMBUS_BLOCK_MAX = 32
#: Message flags of ``i2c_msg``.
I2C_M_RD = 0x0001
I2C_M_STOP = 0x8000
#: Limits of one combined transaction, as the kernel's.
I2C_RDWR_MAX_MESSAGES = 42
I2C_RDWR_MAX_LENGTH = 8192


class I2cFunc(enum.IntFlag):
    """Functionality bits, with the values the kernel uses."""

    I2C = 0x00000001
    ADDR_10BIT = 0x00000002
    SMBUS_PEC = 0x00000008
    SMBUS_BLOCK_PROC_CALL = 0x00008000
    SMBUS_QUICK = 0x00010000
    SMBUS_READ_BYTE = 0x00020000
    SMBUS_WRITE_BYTE = 0x00040000
    SMBUS_READ_BYTE_DATA = 0x00080000
    SMBUS_WRITE_BYTE_DATA = 0x00100000
    SMBUS_READ_WORD_DATA = 0x00200000
    SMBUS_WRITE_WORD_DATA = 0x00400000
    SMBUS_PROC_CALL = 0x00800000
    SMBUS_READ_BLOCK_DATA = 0x01000000
    SMBUS_WRITE_BLOCK_DATA = 0x02000000
    SMBUS_READ_I2C_BLOCK = 0x04000000
    SMBUS_WRITE_I2C_BLOCK = 0x08000000


#: What this class emulates: plain I2C and every SMBus transaction except PEC.
EMULATED_FUNCS = (I2cFunc.I2C | I2cFunc.SMBUS_QUICK | I2cFunc.SMBUS_READ_BYTE | I2cFunc.SMBUS_WRITE_BYTE
                  | I2cFunc.SMBUS_READ_BYTE_DATA | I2cFunc.SMBUS_WRITE_BYTE_DATA | I2cFunc.SMBUS_READ_WORD_DATA
                  | I2cFunc.SMBUS_WRITE_WORD_DATA | I2cFunc.SMBUS_PROC_CALL | I2cFunc.SMBUS_READ_BLOCK_DATA
                  | I2cFunc.SMBUS_WRITE_BLOCK_DATA | I2cFunc.SMBUS_BLOCK_PROC_CALL
                  | I2cFunc.SMBUS_READ_I2C_BLOCK | I2cFunc.SMBUS_WRITE_I2C_BLOCK)

_ByteValues = Union[bytes, bytearray, Iterable[int]]


def _bytes(values: _ByteValues) -> bytes:
    # Values are cut to 8 bits, as the byte fields of the kernel's SMBus data are.
    return bytes(v & 0xFF for v in values)


def _block(data: _ByteValues) -> bytes:
    raw = _bytes(data)
    if len(raw) > I2C_SMBUS_BLOCK_MAX:
        raise ValueError(f"Data length cannot exceed {I2C_SMBUS_BLOCK_MAX} bytes")
    return raw


def _word(data: bytes) -> int:
    return data[0] | data[1] << 8


def _block_reply(data: bytes) -> List[int]:
    count = data[0]
    if count > I2C_SMBUS_BLOCK_MAX:
        raise bus_error(errno.EPROTO, f"block count {count} above {I2C_SMBUS_BLOCK_MAX}")
    return list(data[1:1 + count])


class SMBus:
    """An SMBus on the gateway at *host*, TCP port 5000 + 100 * *port_index*.

    *bitrate* is the bus bit rate as the library takes it (100 and 400 mean kHz),
    *timeout_ms* bounds every wait for the gateway. *force* is accepted for compatibility:
    no kernel driver claims addresses here, so it changes nothing. *repeated_start* makes
    each write-then-read (and each ``i2c_rdwr`` call) one gateway sequence with repeated
    starts instead of separate transfers. Connecting failures raise :class:`OSError`.
    """

    def __init__(self, host: str = "127.0.0.1", port_index: int = 0, bitrate: int = 100,
                 timeout_ms: int = 1000, *, force: bool = False, repeated_start: bool = False,
                 library: Union[Library, PathLike, None] = None) -> None:
        try:
            device = Device(host, port_index, bitrate, timeout_ms, library=library)
        except KorvaneError as err:
            raise bus_error(errno.ETIMEDOUT if err.code == ResultCode.TIMEOUT else errno.EIO,
                            f"cannot open the gateway at {host} port index {port_index}: {err}") from err
        self._transfers = Transfers(device, repeated_start)
        self.funcs = EMULATED_FUNCS
        self.address: Optional[int] = None
        self.force = force
        self._force_last: Optional[bool] = None
        self._pec = 0

    # -- life cycle ---------------------------------------------------------------------

    @property
    def device(self) -> Device:
        """The open :class:`~korvane.Device` (8-bit addresses) behind this bus."""
        return self._transfers.device

    @property
    def repeated_start(self) -> bool:
        return self._transfers.repeated_start

    def close(self) -> None:
        """Disconnect from the gateway. Closing twice is harmless; later calls raise
        ``OSError(EBADF)``."""
        self._transfers.device.close()
        self._pec = 0

    def __enter__(self) -> "SMBus":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        dev = self._transfers.device
        return f"<korvane.SMBus {dev.host!r} port index {dev.port_index}{' closed' if dev.closed else ''}>"

    def _get_pec(self) -> int:
        return self._pec

    def enable_pec(self, enable: bool = True) -> None:
        """Packet error checking is not emulated: raises ``IOError`` as on an adapter
        without it."""
        if not self.funcs & I2cFunc.SMBUS_PEC:
            raise IOError("SMBUS_PEC is not a feature")

    pec = property(_get_pec, enable_pec)

    def _set_address(self, address: int, force: Optional[bool] = None) -> int:
        check_address(address)
        self.address = address
        self._force_last = self.force if force is None else force
        return address

    # -- SMBus transactions -------------------------------------------------------------

    def write_quick(self, i2c_addr: int, force: Optional[bool] = None) -> None:
        """Quick command: the address with the write bit and no data."""
        self._transfers.write(self._set_address(i2c_addr, force), b"")

    def read_byte(self, i2c_addr: int, force: Optional[bool] = None) -> int:
        return self._transfers.read(self._set_address(i2c_addr, force), 1)[0]

    def write_byte(self, i2c_addr: int, value: int, force: Optional[bool] = None) -> None:
        self._transfers.write(self._set_address(i2c_addr, force), _bytes([value]))

    def read_byte_data(self, i2c_addr: int, register: int, force: Optional[bool] = None) -> int:
        return self._transfers.write_read(self._set_address(i2c_addr, force), _bytes([register]), 1)[0]

    def write_byte_data(self, i2c_addr: int, register: int, value: int, force: Optional[bool] = None) -> None:
        self._transfers.write(self._set_address(i2c_addr, force), _bytes([register, value]))

    def read_word_data(self, i2c_addr: int, register: int, force: Optional[bool] = None) -> int:
        return _word(self._transfers.write_read(self._set_address(i2c_addr, force), _bytes([register]), 2))

    def write_word_data(self, i2c_addr: int, register: int, value: int, force: Optional[bool] = None) -> None:
        self._transfers.write(self._set_address(i2c_addr, force), _bytes([register, value, value >> 8]))

    def process_call(self, i2c_addr: int, register: int, value: int, force: Optional[bool] = None) -> int:
        """Send a 16-bit value to a register and read a 16-bit answer."""
        out = _bytes([register, value, value >> 8])
        return _word(self._transfers.write_read(self._set_address(i2c_addr, force), out, 2))

    def read_block_data(self, i2c_addr: int, register: int, force: Optional[bool] = None) -> List[int]:
        """Read a block whose first byte is its count (up to 32)."""
        reply = self._transfers.write_read(self._set_address(i2c_addr, force), _bytes([register]),
                                           1 + I2C_SMBUS_BLOCK_MAX)
        return _block_reply(reply)

    def write_block_data(self, i2c_addr: int, register: int, data: _ByteValues,
                         force: Optional[bool] = None) -> None:
        """Write a block of up to 32 bytes preceded by its count."""
        raw = _block(data)
        self._transfers.write(self._set_address(i2c_addr, force), _bytes([register, len(raw)]) + raw)

    def block_process_call(self, i2c_addr: int, register: int, data: _ByteValues,
                           force: Optional[bool] = None) -> List[int]:
        """Write a counted block, then read a counted block."""
        raw = _block(data)
        reply = self._transfers.write_read(self._set_address(i2c_addr, force),
                                           _bytes([register, len(raw)]) + raw, 1 + I2C_SMBUS_BLOCK_MAX)
        return _block_reply(reply)

    def read_i2c_block_data(self, i2c_addr: int, register: int, length: int,
                            force: Optional[bool] = None) -> List[int]:
        """Read *length* (up to 32) bytes from *register* on."""
        if length > I2C_SMBUS_BLOCK_MAX:
            raise ValueError(f"Desired block length over {I2C_SMBUS_BLOCK_MAX} bytes")
        if length < 0:
            raise bus_error(errno.EINVAL, f"block length {length}")
        return list(self._transfers.write_read(self._set_address(i2c_addr, force), _bytes([register]), length))

    def write_i2c_block_data(self, i2c_addr: int, register: int, data: _ByteValues,
                             force: Optional[bool] = None) -> None:
        """Write up to 32 bytes from *register* on."""
        self._transfers.write(self._set_address(i2c_addr, force), _bytes([register]) + _block(data))

    # -- combined transactions ----------------------------------------------------------

    def i2c_rdwr(self, *i2c_msgs: object) -> None:
        """Run smbus2 ``i2c_msg`` messages in order; read messages are filled in place.

        Up to 42 messages of up to 8192 bytes each. Each message is one transfer ending in a
        stop condition; with ``repeated_start=True`` the messages up to one flagged
        ``I2C_M_STOP`` (or the last) are one sequence with repeated starts between them,
        where a message holds at most 255 bytes.
        """
        if not 1 <= len(i2c_msgs) <= I2C_RDWR_MAX_MESSAGES:
            raise bus_error(errno.EINVAL, f"{len(i2c_msgs)} messages (1 to {I2C_RDWR_MAX_MESSAGES})")
        plan = []
        for msg in i2c_msgs:
            flags, length = int(msg.flags), int(msg.len)  # type: ignore[attr-defined]
            if flags & ~(I2C_M_RD | I2C_M_STOP):
                raise bus_error(errno.EOPNOTSUPP, f"message flags 0x{flags:04x}")
            if length > I2C_RDWR_MAX_LENGTH:
                raise bus_error(errno.EINVAL, f"message of {length} bytes (at most {I2C_RDWR_MAX_LENGTH})")
            address = check_address(int(msg.addr))  # type: ignore[attr-defined]
            is_read = bool(flags & I2C_M_RD)
            what = length if is_read else ctypes.string_at(msg.buf, length)  # type: ignore[attr-defined]
            plan.append((msg, address, is_read, what, bool(flags & I2C_M_STOP)))
        groups, current = [], []
        for step in plan:
            current.append(step)
            if step[4]:
                groups.append(current)
                current = []
        if current:
            groups.append(current)
        with self._transfers.lock:
            for group in groups:
                results = iter(self._transfers.combined([(a, r, w) for _, a, r, w, _ in group]))
                for msg, _, is_read, _, _ in group:
                    if is_read:
                        data = next(results)
                        ctypes.memmove(msg.buf, data, len(data))  # type: ignore[attr-defined]

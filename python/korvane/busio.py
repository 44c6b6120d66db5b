"""An I2C bus object with the contract CircuitPython drivers expect of ``busio.I2C``.

::

    from korvane import busio

    with busio.I2C("127.0.0.1", port_index=0) as i2c:
        while not i2c.try_lock():
            pass
        try:
            print([hex(a) for a in i2c.scan()])
            result = bytearray(2)
            i2c.writeto_then_readfrom(0x48, bytes([0x00]), result)
        finally:
            i2c.unlock()

Every transfer needs the lock, taken with :meth:`I2C.try_lock` by the thread that then
uses the bus; a thread without it gets ``RuntimeError``. Addresses are 7-bit.
``writeto_then_readfrom`` is two transfers (``I2CWrite``, then ``I2CRead``) with a stop
condition between them, or, with ``repeated_start=True``, one gateway sequence with a
repeated start. :meth:`I2C.scan` sends a write of no bytes to each address from 0x08 to
0x77 and lists those acknowledged. Failures raise :class:`OSError` with the errno of a
Linux adapter (``ENXIO`` for an address nobody acknowledges, see
:mod:`korvane._transfers`).
"""

from __future__ import annotations

import threading
from typing import List, Optional, Union

from ._library import Library, PathLike
from ._transfers import Transfers
from .device import Device

__all__ = ["I2C"]

_SCAN_FIRST, _SCAN_LAST = 0x08, 0x77  # outside lie the reserved addresses

_Buffer = Union[bytes, bytearray, memoryview]
_WritableBuffer = Union[bytearray, memoryview]


def _span(buffer: _Buffer, start: int, end: Optional[int]) -> memoryview:
    """buffer[start:end] without a copy, as the bus methods' start and end select it."""
    view = memoryview(buffer).cast("B")
    return view[start:len(view) if end is None else end]


class I2C:
    """The I2C bus behind the gateway at *host*, TCP port 5000 + 100 * *port_index*.

    *frequency* is the bus clock in Hz; *timeout_ms* bounds every wait for the gateway.
    """

    def __init__(self, host: str = "127.0.0.1", port_index: int = 0, *, frequency: int = 100_000,
                 timeout_ms: int = 1000, repeated_start: bool = False,
                 library: Union[Library, PathLike, None] = None) -> None:
        self._transfers = Transfers(Device(host, port_index, frequency, timeout_ms, library=library),
                                    repeated_start)
        self._lock = threading.Lock()
        self._owner: Optional[int] = None
        self._deinited = False

    # -- the lock -------------------------------------------------------------------------

    def try_lock(self) -> bool:
        """Take the bus for the calling thread; False when it is taken (by any thread)."""
        self._check_alive()
        if not self._lock.acquire(blocking=False):
            return False
        self._owner = threading.get_ident()
        return True

    def unlock(self) -> None:
        """Release the bus taken with :meth:`try_lock`."""
        if self._owner is None:
            raise RuntimeError("the I2C bus is not locked")
        self._owner = None
        self._lock.release()

    def _check_lock(self) -> None:
        self._check_alive()
        if self._owner != threading.get_ident():
            raise RuntimeError("Function requires lock")

    def _check_alive(self) -> None:
        if self._deinited:
            raise ValueError("Object has been deinitialized and can no longer be used. Create a new object.")

    # -- transfers ------------------------------------------------------------------------

    def scan(self) -> List[int]:
        """The 7-bit addresses from 0x08 to 0x77 that acknowledge a write of no bytes."""
        self._check_lock()
        return [a for a in range(_SCAN_FIRST, _SCAN_LAST + 1) if self._transfers.probe(a)]

    def writeto(self, address: int, buffer: _Buffer, *, start: int = 0, end: Optional[int] = None) -> None:
        """Write ``buffer[start:end]`` to *address* in one transfer (no bytes: a quick write)."""
        self._check_lock()
        self._transfers.write(address, bytes(_span(buffer, start, end)))

    def readfrom_into(self, address: int, buffer: _WritableBuffer, *, start: int = 0,
                      end: Optional[int] = None) -> None:
        """Fill ``buffer[start:end]`` with bytes read from *address* in one transfer."""
        self._check_lock()
        target = _span(buffer, start, end)
        target[:] = self._transfers.read(address, len(target))

    def writeto_then_readfrom(self, address: int, buffer_out: _Buffer, buffer_in: _WritableBuffer, *,
                              out_start: int = 0, out_end: Optional[int] = None, in_start: int = 0,
                              in_end: Optional[int] = None) -> None:
        """Write ``buffer_out[out_start:out_end]``, then fill ``buffer_in[in_start:in_end]``."""
        self._check_lock()
        target = _span(buffer_in, in_start, in_end)
        target[:] = self._transfers.write_read(address, bytes(_span(buffer_out, out_start, out_end)), len(target))

    # -- life cycle -----------------------------------------------------------------------

    def deinit(self) -> None:
        """Disconnect from the gateway; the object can no longer be used. Twice is harmless."""
        if not self._deinited:
            self._deinited = True
            self._transfers.device.close()

    def __enter__(self) -> "I2C":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.deinit()

    @property
    def device(self) -> Device:
        """The open :class:`~korvane.Device` (8-bit addresses) behind this bus."""
        return self._transfers.device

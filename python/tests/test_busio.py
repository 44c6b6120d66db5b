"""korvane.busio.I2C against the simulator, through the contract CircuitPython drivers use:
the lock, scan, the transfers with their start/end slices, deinit."""

from __future__ import annotations

import errno
import threading
from pathlib import Path

import pytest

from korvane import busio

BUS_FILE = Path(__file__).resolve().parents[2] / "sim" / "data" / "bme280.bus"
REGS = 0x76


@pytest.fixture
def sim(start_simulator):
    return start_simulator("--bus", str(BUS_FILE))


def test_lock_excludes_other_threads_until_unlocked(sim) -> None:
    with busio.I2C(sim.host, port_index=sim.port_index) as i2c:
        with pytest.raises(RuntimeError):
            i2c.writeto(REGS, b"\xd0")  # no transfer without the lock
        assert i2c.try_lock()
        assert not i2c.try_lock()  # not re-entrant either

        seen = {}
        taken, release = threading.Event(), threading.Event()

        def other() -> None:
            seen["while_held"] = i2c.try_lock()
            try:
                i2c.writeto(REGS, b"\xd0")
            except RuntimeError:
                seen["transfer_refused"] = True
            taken.set()
            release.wait(10)
            seen["after_unlock"] = i2c.try_lock()
            if seen["after_unlock"]:
                i2c.unlock()

        thread = threading.Thread(target=other)
        thread.start()
        assert taken.wait(10)
        i2c.unlock()
        release.set()
        thread.join(10)
        assert seen == {"while_held": False, "transfer_refused": True, "after_unlock": True}
        with pytest.raises(RuntimeError):
            i2c.unlock()


def test_scan_lists_exactly_the_devices(start_simulator, tmp_path: Path) -> None:
    # Devices on both edges of the scanned range, an EEPROM that takes two addresses, and
    # reserved addresses that must not be probed.
    (tmp_path / "r.i2cdump").write_text("00: 01\n")
    (tmp_path / "bus").write_text(
        "sensor 0x08\neeprom 0x50 512 16 1\nregs 0x77 r.i2cdump\nsensor 0x03\nsensor 0x78\n")
    for bus_file, expected in [(tmp_path / "bus", [0x08, 0x50, 0x51, 0x77]), (BUS_FILE, [0x48, 0x50, 0x51, 0x76])]:
        sim = start_simulator("--bus", str(bus_file))
        with busio.I2C(sim.host, port_index=sim.port_index) as i2c:
            assert i2c.try_lock()
            assert i2c.scan() == expected


@pytest.mark.parametrize("repeated_start", [False, True], ids=["separate", "sequence"])
def test_transfers_honour_start_and_end(sim, repeated_start: bool) -> None:
    with busio.I2C(sim.host, port_index=sim.port_index, repeated_start=repeated_start) as i2c:
        assert i2c.try_lock()
        i2c.writeto(REGS, b"\xee\x10\x01\x02\x03\xee", start=1, end=5)
        i2c.writeto(REGS, bytearray(b"\x13\x04\xee"), end=-1)

        into = bytearray(b"\xee" * 7)
        i2c.writeto(REGS, b"\x10")
        i2c.readfrom_into(REGS, into, start=2, end=6)
        assert into == b"\xee\xee\x01\x02\x03\x04\xee"

        chip = bytearray(4)
        i2c.writeto_then_readfrom(REGS, b"\xff\xd0\xff", chip, out_start=1, out_end=2, in_start=1, in_end=2)
        assert chip == b"\x00\x60\x00\x00"
        whole = bytearray(3)
        i2c.writeto_then_readfrom(REGS, memoryview(b"\x11"), whole)
        assert whole == b"\x02\x03\x04"

        with pytest.raises(OSError) as info:
            i2c.writeto_then_readfrom(0x10, b"\x00", bytearray(1))
        assert info.value.errno == errno.ENXIO
        i2c.writeto(REGS, b"")  # an empty write probes the address
        i2c.unlock()


def test_deinit_ends_the_object(sim) -> None:
    i2c = busio.I2C(sim.host, port_index=sim.port_index)
    with i2c:
        assert i2c.try_lock()
    assert i2c.device.closed
    i2c.deinit()
    with pytest.raises(ValueError):
        i2c.try_lock()
    with pytest.raises(ValueError):
        i2c.scan()

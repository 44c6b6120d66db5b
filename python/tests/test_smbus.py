"""korvane.SMBus against the simulator: smbus2's methods on a register file and the
temperature sensor, combined messages, errors as errno, and Debian's python3-bme280 driver
reading a sensor's registers replayed from a register dump."""

from __future__ import annotations

import errno
import re
import time
from pathlib import Path
from typing import Dict, Iterator

import pytest

import korvane

DATA = Path(__file__).resolve().parents[2] / "sim" / "data"
BME280_BUS = DATA / "bme280.bus"
BME280_DUMP = DATA / "bme280.i2cdump"
REGS = 0x76  # register file of bme280.bus
SENSOR = 0x48
EEPROM = 0x50  # 32 KiB, two address bytes
ABSENT = 0x10

MODES = pytest.mark.parametrize("repeated_start", [False, True], ids=["separate", "sequence"])


@pytest.fixture
def sim(start_simulator):
    return start_simulator("--bus", str(BME280_BUS))


@pytest.fixture
def bus(sim, request) -> Iterator[korvane.SMBus]:
    repeated_start = getattr(request, "param", False)
    with korvane.SMBus(sim.host, port_index=sim.port_index, repeated_start=repeated_start) as smbus:
        yield smbus


def dump_registers(path: Path) -> Dict[int, int]:
    """The registers a byte-mode dump lists, read independently of the simulator."""
    regs = {}
    for line in path.read_text().splitlines():
        if re.match(r"^[0-9a-f]{2}: ", line):
            row = int(line[:2], 16)
            for i, cell in enumerate(line[4:4 + 48].split()):
                regs[row + i] = int(cell, 16)
    return regs


@pytest.mark.parametrize("bus", [False, True], ids=["separate", "sequence"], indirect=True)
def test_smbus_methods_on_register_file_and_sensor(bus: korvane.SMBus) -> None:
    seed = dump_registers(BME280_DUMP)
    assert bus.read_byte_data(REGS, 0xD0) == 0x60
    assert bus.read_word_data(REGS, 0x88) == seed[0x88] | seed[0x89] << 8  # low byte first
    raw = bus.read_i2c_block_data(REGS, 0xF7, 8)
    assert isinstance(raw, list) and raw == [seed[0xF7 + i] for i in range(8)]

    bus.write_byte_data(REGS, 0x20, 0xAB)
    bus.write_byte_data(REGS, 0x21, 0x1CD)  # cut to 8 bits, as smbus2's byte field does
    bus.write_byte(REGS, 0x20)  # pointer only; reads go on from it
    assert [bus.read_byte(REGS), bus.read_byte(REGS)] == [0xAB, 0xCD]

    bus.write_word_data(REGS, 0x30, 0x1234)
    assert bus.read_i2c_block_data(REGS, 0x30, 2) == [0x34, 0x12]
    bus.write_word_data(REGS, 0x30, -2)
    assert bus.read_word_data(REGS, 0x30) == 0xFFFE

    # The register file answers a process call from where the written word left its pointer.
    bus.write_i2c_block_data(REGS, 0x42, [0x11, 0x22])
    assert bus.process_call(REGS, 0x40, 0xBEEF) == 0x2211
    assert bus.read_i2c_block_data(REGS, 0x40, 2) == [0xEF, 0xBE]

    bus.write_block_data(REGS, 0x50, [9, 8, 7])
    assert bus.read_i2c_block_data(REGS, 0x50, 4) == [3, 9, 8, 7]
    assert bus.read_block_data(REGS, 0x50) == [9, 8, 7]
    bus.write_i2c_block_data(REGS, 0x63, [2, 0xAA, 0xBB])
    assert bus.block_process_call(REGS, 0x60, [1, 2]) == [0xAA, 0xBB]
    assert bus.read_i2c_block_data(REGS, 0x60, 3) == [2, 1, 2]

    bus.write_quick(REGS)
    # The sensor's registers are big-endian: 25.5 degrees is 0x1980, an SMBus word 0x8019.
    assert bus.read_word_data(SENSOR, 0) == 0x8019
    assert bus.address == SENSOR


@MODES
def test_i2c_rdwr_fills_read_messages_in_place(sim, repeated_start: bool) -> None:
    import smbus2
    i2c_msg = smbus2.i2c_msg
    with korvane.SMBus(sim.host, port_index=sim.port_index, repeated_start=repeated_start) as bus:
        chip_id = i2c_msg.read(REGS, 1)
        bus.i2c_rdwr(i2c_msg.write(REGS, [0xD0]), chip_id)
        assert list(chip_id) == [0x60]

        # An EEPROM page: written with its two offset bytes, read back after setting them.
        data = bytes(range(0x30, 0x40))
        bus.i2c_rdwr(smbus2.i2c_msg.write(EEPROM, b"\x01\x00" + data))
        time.sleep(0.02)  # the write cycle
        back, sensor = i2c_msg.read(EEPROM, 16), i2c_msg.read(SENSOR, 2)
        bus.i2c_rdwr(i2c_msg.write(EEPROM, [0x01, 0x00]), back, i2c_msg.write(SENSOR, [0]), sensor)
        assert bytes(back) == data
        assert bytes(sensor) == b"\x19\x80"


def test_i2c_rdwr_refuses_what_the_kernel_refuses(bus: korvane.SMBus) -> None:
    import smbus2
    i2c_msg = smbus2.i2c_msg
    ten_bit = i2c_msg.read(REGS, 1)
    ten_bit.flags |= 0x0010
    cases = [
        ([i2c_msg.read(REGS, 1)] * 43, errno.EINVAL),
        ([i2c_msg.read(REGS, 8193)], errno.EINVAL),
        ([i2c_msg.read(0x80, 1)], errno.EINVAL),
        ([ten_bit], errno.EOPNOTSUPP),
        ([i2c_msg.write(REGS, [0xD0]), i2c_msg.read(ABSENT, 1)], errno.ENXIO),
    ]
    for msgs, code in cases:
        with pytest.raises(OSError) as info:
            bus.i2c_rdwr(*msgs)
        assert info.value.errno == code, msgs


@MODES
def test_errors_carry_the_kernel_errno(start_simulator, tmp_path: Path, repeated_start: bool) -> None:
    # A register the dump marks unreadable refuses to be pointed at: the address answers,
    # the data byte does not.
    (tmp_path / "part.i2cdump").write_text("00: 11 XX 33\n")
    (tmp_path / "bus").write_text(f"regs 0x{REGS:x} part.i2cdump\nsensor 0x{SENSOR:x}\n")
    sim = start_simulator("--bus", str(tmp_path / "bus"))
    bus = korvane.SMBus(sim.host, port_index=sim.port_index, repeated_start=repeated_start)
    cases = [
        (lambda: bus.read_byte(ABSENT), errno.ENXIO),
        (lambda: bus.read_byte_data(ABSENT, 0), errno.ENXIO),
        (lambda: bus.write_quick(ABSENT), errno.ENXIO),
        (lambda: bus.write_i2c_block_data(ABSENT, 0, [1, 2]), errno.ENXIO),
        (lambda: bus.read_byte_data(REGS, 0x01), errno.EREMOTEIO),
        (lambda: bus.write_byte_data(SENSOR, 0, 1), errno.EREMOTEIO),  # the temperature is read-only
        (lambda: bus.read_byte_data(0x80, 0), errno.EINVAL),
        (lambda: bus.write_quick(-1), errno.EINVAL),
    ]
    for call, code in cases:
        with pytest.raises(OSError) as info:
            call()
        assert info.value.errno == code, (info.value, code)
    assert bus.read_byte_data(REGS, 0x02) == 0x33  # the bus is still usable
    with pytest.raises(OSError):
        bus.enable_pec()
    assert not bus.funcs & korvane.smbus.I2cFunc.SMBUS_PEC and bus.pec == 0
    with pytest.raises(ValueError):
        bus.read_i2c_block_data(REGS, 0, 33)
    with pytest.raises(ValueError):
        bus.write_block_data(REGS, 0, bytes(33))
    bus.close()
    bus.close()
    with pytest.raises(OSError) as info:
        bus.read_byte(REGS)
    assert info.value.errno == errno.EBADF


def test_block_count_above_32_is_a_protocol_error(bus: korvane.SMBus) -> None:
    bus.write_byte_data(REGS, 0x70, 33)
    with pytest.raises(OSError) as info:
        bus.read_block_data(REGS, 0x70)
    assert info.value.errno == errno.EPROTO


def test_lost_gateway_is_eio_and_unanswered_request_etimedout(start_simulator) -> None:
    sim = start_simulator("--bus", str(BME280_BUS))
    bus = korvane.SMBus(sim.host, port_index=sim.port_index, timeout_ms=500)
    assert bus.read_byte_data(REGS, 0xD0) == 0x60
    sim.stop()
    began = time.monotonic()
    with pytest.raises(OSError) as info:
        bus.read_byte_data(REGS, 0xD0)
    assert info.value.errno == errno.EIO
    assert time.monotonic() - began < 2.0
    bus.close()

    # Every second device request goes unanswered; the bus configuration at open is the first.
    dropping = start_simulator("--bus", str(BME280_BUS), "--drop-every", "2")
    with korvane.SMBus(dropping.host, port_index=dropping.port_index, timeout_ms=300) as bus:
        with pytest.raises(OSError) as info:
            bus.read_byte(REGS)
        assert info.value.errno == errno.ETIMEDOUT

    with pytest.raises(OSError) as info:
        korvane.SMBus(sim.host, port_index=sim.port_index, timeout_ms=300)  # nobody listens
    assert info.value.errno in (errno.EIO, errno.ETIMEDOUT)


# -- python3-bme280 -------------------------------------------------------------------------

def _trunc_div(a: int, b: int) -> int:
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def fixed_point_compensation(regs: Dict[int, int]):
    """The sensor's integer compensation (temperature in 0.01 degrees, pressure in 1/256 Pa,
    humidity in 1/1024 %), written from the formulas, not from the driver."""
    def u16(at):
        return regs[at] | regs[at + 1] << 8

    def s16(at):
        v = u16(at)
        return v - 0x10000 if v & 0x8000 else v

    def s8(at):
        return regs[at] - 0x100 if regs[at] & 0x80 else regs[at]

    t1, t2, t3 = u16(0x88), s16(0x8A), s16(0x8C)
    p1 = u16(0x8E)
    p2, p3, p4, p5, p6, p7, p8, p9 = (s16(0x90 + 2 * i) for i in range(8))
    h1, h2, h3 = regs[0xA1], s16(0xE1), regs[0xE3]
    h4 = s8(0xE4) * 16 | regs[0xE5] & 0x0F
    h5 = s8(0xE6) * 16 | regs[0xE5] >> 4
    h6 = s8(0xE7)
    adc_p = regs[0xF7] << 12 | regs[0xF8] << 4 | regs[0xF9] >> 4
    adc_t = regs[0xFA] << 12 | regs[0xFB] << 4 | regs[0xFC] >> 4
    adc_h = regs[0xFD] << 8 | regs[0xFE]

    var1 = (((adc_t >> 3) - (t1 << 1)) * t2) >> 11
    var2 = (((((adc_t >> 4) - t1) * ((adc_t >> 4) - t1)) >> 12) * t3) >> 14
    t_fine = var1 + var2
    temperature = (t_fine * 5 + 128) >> 8

    var1 = t_fine - 128000
    var2 = var1 * var1 * p6 + ((var1 * p5) << 17) + (p4 << 35)
    var1 = ((var1 * var1 * p3) >> 8) + ((var1 * p2) << 12)
    var1 = (((1 << 47) + var1) * p1) >> 33
    p = 1048576 - adc_p
    p = _trunc_div(((p << 31) - var2) * 3125, var1)
    var1 = (p9 * (p >> 13) * (p >> 13)) >> 25
    var2 = (p8 * p) >> 19
    pressure = ((p + var1 + var2) >> 8) + (p7 << 4)

    x = t_fine - 76800
    x = ((((adc_h << 14) - (h4 << 20) - (h5 * x)) + 16384) >> 15) * (
        ((((((x * h6) >> 10) * (((x * h3) >> 11) + 32768)) >> 10) + 2097152) * h2 + 8192) >> 14)
    x -= ((((x >> 15) * (x >> 15)) >> 7) * h1) >> 4
    humidity = min(max(x, 0), 419430400) >> 12
    return temperature / 100, pressure / 256 / 100, humidity / 1024


def test_bme280_driver_reads_calibration_and_compensates_a_sample(sim) -> None:
    import bme280
    with korvane.SMBus(sim.host, port_index=sim.port_index) as bus:
        params = bme280.load_calibration_params(bus, REGS)
        reading = bme280.sample(bus, REGS, params)
        # The driver primed a forced measurement with 1x oversampling everywhere.
        assert bus.read_i2c_block_data(REGS, 0xF2, 3) == [0x01, 0x00, 0b00100101]
    assert (params.dig_T1, params.dig_T2, params.dig_T3) == (27504, 26435, -1000)
    assert (params.dig_H4, params.dig_H5) == (313, 50)
    temperature, pressure, humidity = fixed_point_compensation(dump_registers(BME280_DUMP))
    assert reading.temperature == pytest.approx(temperature, abs=0.01)
    assert reading.pressure == pytest.approx(pressure, abs=0.02)
    assert reading.humidity == pytest.approx(humidity, abs=0.05)
    assert (round(reading.temperature, 2), round(reading.pressure, 2), round(reading.humidity, 2)) == \
        (25.08, 1006.53, 40.61)

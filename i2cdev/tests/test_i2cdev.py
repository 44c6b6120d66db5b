"""End-to-end tests of korvane-run: programs from Debian's packages (i2c-tools, smbus2, the
smbus module, periphery, the bme280 driver) on /dev/i2c-1, which is the simulator's bus.

Environment: KORVANE_RUN and KORVANE_GWSIM name the programs under test, KORVANE_I2C the
command-line tool, KORVANE_BUS_FILE the simulator's bus with the register file at 0x76.
"""

from __future__ import annotations

import errno
import json
import os
import random
import re
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"  # Debian's interpreter, which has Debian's modules
RUN = os.environ.get("KORVANE_RUN", "")
GWSIM = os.environ.get("KORVANE_GWSIM", "")
TOOL = os.environ.get("KORVANE_I2C", "")
BUS_FILE = os.environ.get("KORVANE_BUS_FILE", "")
REGS = 0x76
WAIT_S = 20


class Simulator:
    """korvane-gwsim on a free port index of loopback; its own bind is the free-port check."""

    def __init__(self, *options: str) -> None:
        first = random.randrange(90)
        for attempt in range(30):
            index = 10 + (first + attempt) % 90
            proc = subprocess.Popen([GWSIM, "--port-index", str(index), *options],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            ready, _, _ = select.select([proc.stdout], [], [], WAIT_S)
            if ready and proc.stdout.readline().startswith("listening on "):
                self.proc, self.index = proc, index
                return
            self.proc = proc
            self.stop()
        raise RuntimeError("korvane-gwsim did not start on any of 30 port indexes")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def run(index: int, *command: str, options: tuple = (), **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([RUN, "-p", str(index), *options, "--", *command], capture_output=True,
                          text=True, timeout=60, **kwargs)


def seed() -> list[int]:
    """The 256 registers of the seed file, read from its i2cdump rows."""
    regs = [None] * 256
    for line in (Path(BUS_FILE).parent / "bme280.i2cdump").read_text().splitlines():
        m = re.match(r"^([0-9a-f]0): ((?:[0-9a-fA-F]{2} ){15}[0-9a-fA-F]{2})", line)
        if m:
            base = int(m.group(1), 16)
            for k, byte in enumerate(m.group(2).split()):
                regs[base + k] = int(byte, 16)
    assert None not in regs
    return regs


def dump_rows(text: str) -> list[str]:
    """The hex columns of an i2cdump listing."""
    return [m.group(1).lower() for m in re.finditer(r"^[0-9a-f]0: ((?:[0-9a-fA-FX]{2} ?){16})", text, re.M)]


@pytest.fixture(scope="module")
def sim():
    for name, value in [("KORVANE_RUN", RUN), ("KORVANE_GWSIM", GWSIM), ("KORVANE_I2C", TOOL),
                        ("KORVANE_BUS_FILE", BUS_FILE)]:
        if not value:
            pytest.fail(f"{name} is not set (scripts/test-all.sh i2cdev sets it)")
    s = Simulator("--bus", BUS_FILE)
    yield s
    s.stop()


# --- programs in one process: smbus2, smbus, periphery, descriptor calls ----------------

R = seed()
WORD_88 = R[0x88] | R[0x89] << 8
EOPNOTSUPP = errno.errorcode[errno.EOPNOTSUPP]

# case -> expected {"value": ...} or {"errno": ...}; a pair gives split and sequence mode.
CASES = {
    "read_byte_data": {"value": R[0xD0]},
    "read_word_data": {"value": WORD_88},
    "read_i2c_block_data": {"value": R[0x88:0xA2]},
    "write_byte_data_then_read": {"value": 0xA5},
    "write_word_data_then_read": {"value": [0xBEEF, [0xEF, 0xBE]]},
    "write_i2c_block_data_then_read": {"value": list(range(1, 33))},
    "write_block_data_then_read_block_data": {"value": [[7, 8, 9], [3, 7, 8, 9]]},
    "read_block_data_count_zero": {"errno": "EPROTO"},
    "write_byte_and_read_byte": {"value": R[0xD0]},
    "process_call": {"value": 0xABCD},
    "i2c_rdwr_write_then_read": {"value": [R[0xD0], R[0xD1]]},
    "sensor_word": {"value": 0x8019},  # 25.5 degrees C, 0x1980, most significant byte first
    "write_quick_present": {"value": "ok"},
    "write_quick_absent": {"errno": "ENXIO"},
    "read_byte_absent": {"errno": "ENXIO"},
    # A refused write with data is followed by a write of no bytes that tells address from data.
    "read_byte_data_absent": {"errno": "ENXIO"},
    "write_byte_data_absent": {"errno": "ENXIO"},
    "write_read_only_register": {"errno": "EREMOTEIO"},
    "pec_write_appends_code": {"value": [[0x5A, 0x40], 0x40]},
    "pec_read_checks_code": {"value": 0x77},
    "pec_read_wrong_code": {"errno": "EBADMSG"},
    "funcs": {"value": 0x0FFF0009},
    "tenbit_refused": {"errno": EOPNOTSUPP},
    "tenbit_off_accepted": {"value": 0},
    "slave_address_too_high": {"errno": "EINVAL"},
    "timeout_zero": {"errno": "EINVAL"},
    "timeout_then_transfer": {"value": R[0xD0]},
    "block_process_call_not_emulated": {"errno": EOPNOTSUPP},
    "unknown_smbus_size": {"errno": "EINVAL"},
    "rdwr_43_messages": {"errno": "EINVAL"},
    "rdwr_42_messages": {"value": [R[0xD0], R[0xD1]]},
    "rdwr_8193_bytes": {"errno": "EINVAL"},
    "rdwr_ten_bit_flag": {"errno": EOPNOTSUPP},
    # One operation of a command sequence carries at most 255 bytes.
    "rdwr_8192_bytes": ({"value": 8192}, {"errno": EOPNOTSUPP}),
    # A failed sequence does not say which byte was refused; with several addresses in it
    # the write of no bytes cannot tell either.
    "rdwr_failure_leaves_buffer": ({"value": ["ENXIO", [0x33] * 4]}, {"value": ["EREMOTEIO", [0x33] * 4]}),
    "plain_read_write": {"value": [1, [R[0xD0]]]},
    "retries": {"value": [0, "EINVAL"]},
    "open_mode_is_kept": {"value": ["EBADF", "EBADF", 1, [R[0xD0]]]},
    "threads_share_one_bus": {"value": []},
    "descriptor_is_real": {"value": [0, True, [R[0xD0]], True]},
    "other_files_keep_working": {"value": ["before", "after", R[0xD0], True, "plain file"]},
    "path_forms": {"value": ["bus"] * 5 + ["ENOENT"] * 3},
    "smbus_module": {"value": [R[0xD0], WORD_88, R[0xF7:0xFF]]},
    "periphery_transfer": {"value": R[0xF7:0xFF]},
    "periphery_nack": {"value": {"errno": "ENXIO"}},
}
MODES = ["split", "sequence"]


@pytest.fixture(scope="module", params=MODES)
def case_results(request, sim):
    proc = run(sim.index, PYTHON, str(HERE / "bus_cases.py"), options=("--combined", request.param))
    assert proc.returncode == 0, proc.stderr
    return request.param, json.loads(proc.stdout)


@pytest.mark.parametrize("name", sorted(CASES))
def test_bus_case(case_results, name):
    mode, results = case_results
    expected = CASES[name]
    if isinstance(expected, tuple):
        expected = expected[MODES.index(mode)]
    assert results[name] == expected


def test_every_case_has_an_expectation(case_results):
    assert set(case_results[1]) == set(CASES)


# --- i2c-tools ---------------------------------------------------------------------------

def test_i2cdetect_shows_exactly_the_devices(sim):
    proc = run(sim.index, "i2cdetect", "-y", "1")
    assert proc.returncode == 0, proc.stderr
    found = set()
    cells = 0
    for line in proc.stdout.splitlines()[1:]:
        row, _, rest = line.partition(":")
        for k, cell in enumerate(rest.split()):
            cells += 1
            if cell != "--":
                assert int(cell, 16) == int(row, 16) + k + (8 if row.strip() == "00" else 0)
                found.add(int(cell, 16))
    assert cells == 0x78 - 0x08  # every probed address answered or showed --
    assert found == {0x48, 0x50, 0x51, 0x76}


def test_i2cdetect_functionality(sim):
    proc = run(sim.index, "i2cdetect", "-F", "1")
    assert proc.returncode == 0, proc.stderr
    table = dict(re.findall(r"^(.+?)\s{2,}(yes|no)$", proc.stdout, re.M))
    assert table["SMBus Block Process Call"] == "no"
    assert {k for k, v in table.items() if v == "no"} == {"SMBus Block Process Call"}
    assert table["I2C"] == table["SMBus PEC"] == table["SMBus Block Read"] == "yes"


# (command after korvane-run, expected exit status, expected stdout or stderr text)
TOOL_CASES = [
    (["i2cget", "-y", "1", "0x76", "0xd0"], 0, "0x60"),
    (["i2cget", "-y", "1", "0x48", "0", "w"], 0, "0x8019"),
    (["i2cset", "-y", "1", "0x76", "0x20", "0x5a"], 0, ""),
    (["i2cget", "-y", "1", "0x76", "0x20"], 0, "0x5a"),
    (["i2cset", "-y", "1", "0x48", "3", "0x4b00", "w"], 0, ""),
    (["i2cget", "-y", "1", "0x48", "3", "w"], 0, "0x4b00"),
    (["i2cset", "-y", "-r", "1", "0x76", "0x21", "0x3c"], 0, "Value 0x3c written, readback matched"),
    (["i2cget", "-y", "1", "0x22", "0"], 2, "Error: Read failed"),
    (["i2cset", "-y", "1", "0x48", "0", "0x12"], 1, "Error: Write failed"),
    (["i2cget", "-y", "2", "0x48"], 1, "No such file or directory"),  # bus 2 is not emulated
]


def test_i2cget_i2cset(sim):
    for command, status, text in TOOL_CASES:
        proc = run(sim.index, *command)
        assert (proc.returncode, text in (proc.stdout + proc.stderr)) == (status, True), (command, proc)


@pytest.fixture(scope="module")
def untouched_sim(sim):
    """A simulator whose register file no test writes."""
    s = Simulator("--bus", BUS_FILE)
    yield s
    s.stop()


# Byte reads, I2C block reads, and consecutive reads after one written pointer byte.
@pytest.mark.parametrize("mode", ["b", "i", "c"])
def test_i2cdump_prints_the_seeded_bytes(untouched_sim, mode):
    proc = run(untouched_sim.index, "i2cdump", "-y", "1", "0x76", mode)
    assert proc.returncode == 0, proc.stderr
    expected = dump_rows((Path(BUS_FILE).parent / "bme280.i2cdump").read_text())
    assert len(expected) == 16
    assert dump_rows(proc.stdout) == expected


@pytest.mark.parametrize("mode", MODES)
def test_i2ctransfer_reads_what_the_tool_wrote(sim, mode):
    text = f"written by korvane-i2c for i2ctransfer in {mode} mode"[:32]
    tool = subprocess.run([TOOL, "-p", str(sim.index), "eeprom", "write", "--offset", "0x1f8", "--text", text],
                          capture_output=True, text=True, timeout=60)
    assert tool.returncode == 0, tool.stderr
    # 16 bytes from 0x1f8 run across the boundary of two 64-byte pages.
    proc = run(sim.index, "i2ctransfer", "-y", "1", "w2@0x50", "0x01", "0xf8", "r16", options=("--combined", mode))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [f"0x{b:02x}" for b in text.encode()[:16]]


# --- the bme280 driver -------------------------------------------------------------------

def expected_bme280(r: list[int]) -> dict:
    """The sensor's double-precision compensation formulas, applied to the seed's registers."""
    def u16(a):
        return r[a] | r[a + 1] << 8

    def s16(a):
        v = u16(a)
        return v - 0x10000 if v & 0x8000 else v

    def s8(a):
        return r[a] - 0x100 if r[a] & 0x80 else r[a]

    t1, t2, t3 = u16(0x88), s16(0x8A), s16(0x8C)
    p = [u16(0x8E)] + [s16(0x90 + 2 * k) for k in range(8)]
    h1, h2, h3 = r[0xA1], s16(0xE1), r[0xE3]
    h4 = s8(0xE4) * 16 | (r[0xE5] & 0x0F)
    h5 = s8(0xE6) * 16 | (r[0xE5] >> 4)
    h6 = s8(0xE7)
    adc_p = (r[0xF7] << 12) | (r[0xF8] << 4) | (r[0xF9] >> 4)
    adc_t = (r[0xFA] << 12) | (r[0xFB] << 4) | (r[0xFC] >> 4)
    adc_h = (r[0xFD] << 8) | r[0xFE]

    v1 = (adc_t / 16384.0 - t1 / 1024.0) * t2
    v2 = (adc_t / 131072.0 - t1 / 8192.0) ** 2 * t3
    t_fine = v1 + v2
    temperature = t_fine / 5120.0

    v1 = t_fine / 2.0 - 64000.0
    v2 = v1 * v1 * p[5] / 32768.0 + v1 * p[4] * 2.0
    v2 = v2 / 4.0 + p[3] * 65536.0
    v1 = (p[2] * v1 * v1 / 524288.0 + p[1] * v1) / 524288.0
    v1 = (1.0 + v1 / 32768.0) * p[0]
    pa = 1048576.0 - adc_p
    pa = (pa - v2 / 4096.0) * 6250.0 / v1
    pa = pa + (p[8] * pa * pa / 2147483648.0 + pa * p[7] / 32768.0 + p[6]) / 16.0

    h = t_fine - 76800.0
    h = (adc_h - (h4 * 64.0 + h5 / 16384.0 * h)) * (
        h2 / 65536.0 * (1.0 + h6 / 67108864.0 * h * (1.0 + h3 / 67108864.0 * h)))
    h = min(max(h * (1.0 - h1 * h / 524288.0), 0.0), 100.0)
    return {"temperature": temperature, "pressure": pa / 100.0, "humidity": h}


BME280_PROGRAM = """
import json, sys, bme280
if sys.argv[1] == "smbus2":
    from smbus2 import SMBus
    bus = SMBus(1)
else:
    import korvane
    bus = korvane.SMBus(port_index=int(sys.argv[2]))
params = bme280.load_calibration_params(bus, 0x76)
data = bme280.sample(bus, 0x76, params)
bus.close()
print(json.dumps({"temperature": data.temperature, "pressure": data.pressure, "humidity": data.humidity,
                  "dig_T1": params.dig_T1, "dig_H4": params.dig_H4, "dig_H5": params.dig_H5}))
"""


def check_bme280(output: str) -> None:
    got = json.loads(output)
    want = expected_bme280(R)
    for key in want:
        assert got[key] == pytest.approx(want[key], rel=1e-12), key
    # A plausible room: the seed holds a real sensor's reading.
    assert 0 < got["temperature"] < 40 and 900 < got["pressure"] < 1100 and 0 < got["humidity"] < 100


def test_bme280_driver_through_korvane_run(sim):
    proc = run(sim.index, PYTHON, "-c", BME280_PROGRAM, "smbus2")
    assert proc.returncode == 0, proc.stderr
    check_bme280(proc.stdout)


def test_bme280_driver_through_korvane_smbus(sim):
    python_dir = HERE.parents[1] / "python"
    probe = subprocess.run([PYTHON, "-c", "import korvane; korvane.SMBus"], cwd=python_dir,
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("korvane.SMBus is not in this tree")
    proc = subprocess.run([PYTHON, "-c", BME280_PROGRAM, "korvane", str(sim.index)], cwd=python_dir,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    check_bme280(proc.stdout)


# --- errors and safety -------------------------------------------------------------------

LOSS_PROGRAM = """
import errno, sys
from smbus2 import SMBus
bus = SMBus(1)
print(bus.read_byte_data(0x76, 0xD0), flush=True)
sys.stdin.readline()
try:
    bus.read_byte_data(0x76, 0xD0)
    print("no error")
except OSError as e:
    print(errno.errorcode[e.errno])
"""


def test_stopped_gateway_gives_eio():
    sim = Simulator("--bus", BUS_FILE)
    proc = subprocess.Popen([RUN, "-p", str(sim.index), "--", PYTHON, "-c", LOSS_PROGRAM],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == str(R[0xD0])
        sim.stop()
        start = time.monotonic()
        out, err = proc.communicate("go\n", timeout=30)
        assert (out.strip(), proc.returncode) == ("EIO", 0), err
        assert time.monotonic() - start < 5
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        sim.stop()


FORK_PROGRAM = """
import errno, os, subprocess
from smbus2 import SMBus
bus = SMBus(1)
out = [bus.read_byte_data(0x76, 0xD0)]
# A child started with fork and exec closes the inherited descriptors first.
subprocess.run(["true"], check=True, close_fds=True)
out.append(bus.read_byte_data(0x76, 0xD0))
pid = os.fork()
if pid == 0:
    try:
        bus.read_byte_data(0x76, 0xD0)
        code = 1
    except OSError as e:
        code = 2 if e.errno == errno.EIO else 3
    bus.close()
    os._exit(code)
_, status = os.waitpid(pid, 0)
out.append(os.waitstatus_to_exitcode(status))
out.append(bus.read_byte_data(0x76, 0xD0))
print(out)
"""


def test_children_leave_the_connection_to_the_parent(sim):
    # A forked child's requests fail with EIO; neither it nor an exec'd child disturbs the
    # parent's connection to the gateway.
    proc = run(sim.index, PYTHON, "-c", FORK_PROGRAM)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str([R[0xD0], R[0xD0], 2, R[0xD0]])


def test_unreachable_gateway_fails_the_open():
    sim = Simulator()
    index = sim.index
    sim.stop()  # nothing listens on this index now
    start = time.monotonic()
    proc = run(index, "i2cget", "-y", "1", "0x48")
    assert proc.returncode == 1
    assert "Could not open file" in proc.stderr and "Input/output error" in proc.stderr
    assert time.monotonic() - start < 5


def test_unanswered_request_times_out():
    # The bus configuration is the first device request; the second, the read, goes unanswered.
    sim = Simulator("--drop-every", "2")
    try:
        start = time.monotonic()
        proc = run(sim.index, PYTHON, "-c",
                   "import errno\nfrom smbus2 import SMBus\ntry:\n SMBus(1).read_byte_data(0x48, 0)\n"
                   "except OSError as e:\n print(errno.errorcode[e.errno])", options=("-t", "300"))
        assert (proc.stdout.strip(), proc.returncode) == ("ETIMEDOUT", 0), proc.stderr
        assert time.monotonic() - start < 10
    finally:
        sim.stop()


TIMEOUT_PROGRAM = """
import errno, fcntl
from smbus2 import SMBus
bus = SMBus(1)
out = [bus.read_byte_data(0x48, 0)]
fcntl.ioctl(bus.fd, 0x0702, 10)  # I2C_TIMEOUT: 100 ms, below the gateway's delay
try:
    out.append(bus.read_byte_data(0x48, 0))
except OSError as e:
    out.append(errno.errorcode[e.errno])
print(out)
"""


def test_i2c_timeout_takes_effect():
    sim = Simulator("--delay-ms", "300")
    try:
        proc = run(sim.index, PYTHON, "-c", TIMEOUT_PROGRAM, options=("-t", "3000"))
        assert (proc.stdout.strip(), proc.returncode) == ("[25, 'ETIMEDOUT']", 0), proc.stderr
    finally:
        sim.stop()


def test_program_that_never_opens_the_bus_runs_unchanged(tmp_path):
    # No gateway at all: korvane-run only prepares the environment.
    (tmp_path / "in").write_text("some text\n")
    script = f'cat "{tmp_path}/in"; echo "$1" >&2; printf x > "{tmp_path}/out"; exit 7'
    proc = subprocess.run([RUN, "-p", "99", "--", "sh", "-c", script, "sh", "arg"],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (7, "some text\n", "arg\n")
    assert (tmp_path / "out").read_text() == "x"


@pytest.mark.parametrize("args, status, text", [
    ([], 2, "no program to run"),
    (["--bus", "1=127.0.0.1:100", "--", "true"], 2, "port index 0 to 99"),
    (["--bus", "1", "--bus", "1", "--", "true"], 2, "given twice"),
    (["--combined", "raw", "--", "true"], 2, "split or sequence"),
    (["--", "/nonexistent/program"], 127, "No such file or directory"),
])
def test_korvane_run_arguments(args, status, text):
    proc = subprocess.run([RUN, *args], capture_output=True, text=True, timeout=60)
    assert proc.returncode == status and text in proc.stderr, proc


def test_several_buses_on_named_gateways(sim):
    proc = subprocess.run([RUN, "--bus", f"3=127.0.0.1:{sim.index}", "--bus", f"5=[127.0.0.1]:{sim.index}", "--",
                           "sh", "-c", "i2cget -y 3 0x76 0xd0 && i2cget -y 5 0x76 0xd1 && i2cget -y 1 0x76 0xd0"],
                          capture_output=True, text=True, timeout=60)
    assert proc.stdout.split() == ["0x60", "0x00"]
    assert proc.returncode == 1 and "No such file or directory" in proc.stderr  # bus 1 is not emulated now

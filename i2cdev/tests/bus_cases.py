"""Cases run inside one program under korvane-run: smbus2, the smbus module, periphery and
plain descriptor calls on /dev/i2c-1, against the simulator's bus with the register file at
0x76. Prints one JSON object: case name -> {"value": ...} or {"errno": "ENAME"}.

Each case uses its own registers, so the order of the cases does not matter.
"""

import ctypes
import errno
import fcntl
import json
import os
import select
import sys
import tempfile
import threading

import smbus2.smbus2
from smbus2 import SMBus, i2c_msg

REGS = 0x76      # register file
SENSOR = 0x48    # temperature sensor: register 0 is read-only
ABSENT = 0x22

I2C_SLAVE = 0x0703
I2C_TENBIT = 0x0704
I2C_FUNCS = 0x0705
I2C_RDWR = 0x0707
I2C_TIMEOUT = 0x0702
I2C_RETRIES = 0x0701
I2C_SMBUS = 0x0720
I2C_M_TEN = 0x0010
FIOCLEX = 0x5451


def ioctl_long(fd, request, argument):
    """ioctl with an unsigned long argument, which fcntl.ioctl cannot pass."""
    libc = ctypes.CDLL(None, use_errno=True)
    rc = libc.ioctl(fd, ctypes.c_ulong(request), ctypes.c_ulong(argument))
    return errno.errorcode[ctypes.get_errno()] if rc < 0 else rc


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


@case
def read_byte_data(bus):
    return bus.read_byte_data(REGS, 0xD0)


@case
def read_word_data(bus):
    return bus.read_word_data(REGS, 0x88)


@case
def read_i2c_block_data(bus):
    return bus.read_i2c_block_data(REGS, 0x88, 26)


@case
def write_byte_data_then_read(bus):
    bus.write_byte_data(REGS, 0x10, 0xA5)
    return bus.read_byte_data(REGS, 0x10)


@case
def write_word_data_then_read(bus):
    bus.write_word_data(REGS, 0x12, 0xBEEF)
    return [bus.read_word_data(REGS, 0x12), bus.read_i2c_block_data(REGS, 0x12, 2)]


@case
def write_i2c_block_data_then_read(bus):
    bus.write_i2c_block_data(REGS, 0x14, list(range(1, 33)))
    return bus.read_i2c_block_data(REGS, 0x14, 32)


@case
def write_block_data_then_read_block_data(bus):
    # The count byte lands in the register before the data, where a block read finds it.
    bus.write_block_data(REGS, 0x40, [7, 8, 9])
    return [bus.read_block_data(REGS, 0x40), bus.read_i2c_block_data(REGS, 0x40, 4)]


@case
def read_block_data_count_zero(bus):
    return bus.read_block_data(REGS, 0x00)


@case
def write_byte_and_read_byte(bus):
    bus.write_byte(REGS, 0xD0)
    return bus.read_byte(REGS)


@case
def process_call(bus):
    # The register pointer stands after the word written; the answer comes from there.
    bus.write_i2c_block_data(REGS, 0x52, [0xCD, 0xAB])
    return bus.process_call(REGS, 0x50, 0x1234)


@case
def i2c_rdwr_write_then_read(bus):
    write = i2c_msg.write(REGS, [0xD0])
    read = i2c_msg.read(REGS, 2)
    bus.i2c_rdwr(write, read)
    return list(read)


@case
def sensor_word(bus):
    return bus.read_word_data(SENSOR, 0)


@case
def write_quick_present(bus):
    bus.write_quick(REGS)
    return "ok"


@case
def write_quick_absent(bus):
    return bus.write_quick(ABSENT)


@case
def read_byte_absent(bus):
    return bus.read_byte(ABSENT)


@case
def read_byte_data_absent(bus):
    return bus.read_byte_data(ABSENT, 0)


@case
def write_byte_data_absent(bus):
    return bus.write_byte_data(ABSENT, 0, 1)


@case
def write_read_only_register(bus):
    return bus.write_word_data(SENSOR, 0, 0x1234)


@case
def pec_write_appends_code(bus):
    bus.enable_pec(True)
    bus.write_byte_data(REGS, 0x60, 0x5A)
    bus.enable_pec(False)
    stored = bus.read_i2c_block_data(REGS, 0x60, 2)
    return [stored, crc8([REGS << 1, 0x60, 0x5A])]


@case
def pec_read_checks_code(bus):
    good = crc8([REGS << 1, 0x64, (REGS << 1) | 1, 0x77])
    bus.write_i2c_block_data(REGS, 0x64, [0x77, good])
    bus.enable_pec(True)
    value = bus.read_byte_data(REGS, 0x64)
    bus.enable_pec(False)
    return value


@case
def pec_read_wrong_code(bus):
    good = crc8([REGS << 1, 0x68, (REGS << 1) | 1, 0x77])
    bus.write_i2c_block_data(REGS, 0x68, [0x77, good ^ 0xFF])
    bus.enable_pec(True)
    try:
        return bus.read_byte_data(REGS, 0x68)
    finally:
        bus.enable_pec(False)


@case
def funcs(bus):
    return bus.funcs


@case
def tenbit_refused(bus):
    return fcntl.ioctl(bus.fd, I2C_TENBIT, 1)


@case
def tenbit_off_accepted(bus):
    return fcntl.ioctl(bus.fd, I2C_TENBIT, 0)


@case
def slave_address_too_high(bus):
    return fcntl.ioctl(bus.fd, I2C_SLAVE, 0x80)


@case
def timeout_zero(bus):
    return fcntl.ioctl(bus.fd, I2C_TIMEOUT, 0)


@case
def timeout_then_transfer(bus):
    fcntl.ioctl(bus.fd, I2C_TIMEOUT, 50)
    return bus.read_byte_data(REGS, 0xD0)


@case
def block_process_call_not_emulated(bus):
    data = smbus2.smbus2.union_i2c_smbus_data()
    request = smbus2.smbus2.i2c_smbus_ioctl_data(read_write=0, command=0x10, size=7,
                                          data=ctypes.pointer(data))
    fcntl.ioctl(bus.fd, I2C_SLAVE, REGS)
    return fcntl.ioctl(bus.fd, I2C_SMBUS, request)


@case
def unknown_smbus_size(bus):
    data = smbus2.smbus2.union_i2c_smbus_data()
    request = smbus2.smbus2.i2c_smbus_ioctl_data(read_write=1, command=0, size=42, data=ctypes.pointer(data))
    return fcntl.ioctl(bus.fd, I2C_SMBUS, request)


@case
def rdwr_43_messages(bus):
    return bus.i2c_rdwr(*[i2c_msg.read(REGS, 1) for _ in range(43)])


@case
def rdwr_42_messages(bus):
    messages = [i2c_msg.write(REGS, [0xD0])] + [i2c_msg.read(REGS, 1) for _ in range(41)]
    bus.i2c_rdwr(*messages)
    return [list(m)[0] for m in messages[1:3]]


@case
def rdwr_8193_bytes(bus):
    return bus.i2c_rdwr(i2c_msg.read(REGS, 8193))


@case
def rdwr_8192_bytes(bus):
    message = i2c_msg.read(0x50, 8192)
    bus.i2c_rdwr(i2c_msg.write(0x50, [0, 0]), message)
    return len(list(message))


@case
def rdwr_ten_bit_flag(bus):
    message = i2c_msg.read(REGS, 1)
    message.flags |= I2C_M_TEN
    return bus.i2c_rdwr(message)


@case
def rdwr_failure_leaves_buffer(bus):
    message = i2c_msg.read(ABSENT, 4)
    ctypes.memset(message.buf, 0x33, 4)
    try:
        bus.i2c_rdwr(i2c_msg.write(REGS, [0xD0]), message)
    except OSError as e:
        return [errno.errorcode[e.errno], list(message)]
    return "no error"


@case
def retries(bus):
    return [fcntl.ioctl(bus.fd, I2C_RETRIES, 3), ioctl_long(bus.fd, I2C_RETRIES, 1 << 40)]


@case
def open_mode_is_kept(_bus):
    reader = os.open("/dev/i2c-1", os.O_RDONLY)
    writer = os.open("/dev/i2c-1", os.O_WRONLY)
    try:
        fcntl.ioctl(reader, I2C_SLAVE, REGS)
        fcntl.ioctl(writer, I2C_SLAVE, REGS)
        out = []
        for call in (lambda: os.write(reader, b"\xd0"), lambda: os.read(writer, 1),
                     lambda: os.write(writer, b"\xd0"), lambda: list(os.read(reader, 1))):
            try:
                out.append(call())
            except OSError as e:
                out.append(errno.errorcode[e.errno])
        return out
    finally:
        os.close(reader)
        os.close(writer)


@case
def threads_share_one_bus(bus):
    # Each thread reads its own register; a transfer of one thread must never mix with another's.
    bus.write_i2c_block_data(REGS, 0x70, [0x70, 0x71, 0x72, 0x73])
    wrong = []

    def reader(register):
        for _ in range(25):
            value = bus.read_byte_data(REGS, register)
            if value != register:
                wrong.append((register, value))

    threads = [threading.Thread(target=reader, args=(0x70 + k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return wrong


@case
def plain_read_write(bus):
    fcntl.ioctl(bus.fd, I2C_SLAVE, REGS)
    written = os.write(bus.fd, bytes([0xD0]))
    return [written, list(os.read(bus.fd, 1))]


@case
def descriptor_is_real(bus):
    st = os.fstat(bus.fd)
    poller = select.poll()
    poller.register(bus.fd, select.POLLOUT)
    ready = poller.poll(0)
    copy = os.dup(bus.fd)
    high = fcntl.fcntl(bus.fd, fcntl.F_DUPFD_CLOEXEC, 100)
    try:
        # The copies share the open bus, its address included.
        fcntl.ioctl(bus.fd, I2C_SLAVE, REGS)
        a = list(os.write(copy, bytes([0xD0])) and os.read(high, 1))
    finally:
        os.close(copy)
        os.close(high)
    return [st.st_size, ready == [(bus.fd, select.POLLOUT)], a, high >= 100]


@case
def other_files_keep_working(bus):
    with tempfile.TemporaryDirectory() as d:
        before = os.open(os.path.join(d, "before"), os.O_RDWR | os.O_CREAT, 0o600)
        with SMBus(1) as second:
            after = os.open(os.path.join(d, "after"), os.O_RDWR | os.O_CREAT, 0o600)
            os.write(before, b"before")
            os.write(after, b"after")
            value = second.read_byte_data(REGS, 0xD0)
            fcntl.ioctl(after, FIOCLEX)
            cloexec = bool(fcntl.fcntl(after, fcntl.F_GETFD) & fcntl.FD_CLOEXEC)
        os.lseek(before, 0, 0)
        os.lseek(after, 0, 0)
        out = [os.read(before, 10).decode(), os.read(after, 10).decode(), value, cloexec]
        os.close(before)
        os.close(after)
        with open(os.path.join(d, "text"), "w") as f:
            f.write("plain file")
        with open(os.path.join(d, "text")) as f:
            out.append(f.read())
    return out


@case
def path_forms(_bus):
    """Which names reach the bus: "bus", or the errno of the open."""
    def probe(path, dir_fd=None):
        try:
            fd = os.open(path, os.O_RDWR, dir_fd=dir_fd)
        except OSError as e:
            return errno.errorcode[e.errno]
        try:
            fcntl.ioctl(fd, I2C_FUNCS, bytearray(8))
            return "bus"
        except OSError as e:
            return "not a bus: " + errno.errorcode[e.errno]
        finally:
            os.close(fd)

    dev = os.open("/dev", os.O_RDONLY | os.O_DIRECTORY)
    cwd = os.getcwd()
    try:
        os.chdir("/tmp")
        return [probe("/dev/i2c-1"), probe("/dev/i2c/1"), probe("/dev//./i2c-1"), probe("../dev/i2c-1"),
                probe("i2c-1", dir_fd=dev), probe("/dev/i2c-01"), probe("/dev/i2c-2"), probe("/tmp/i2c-1")]
    finally:
        os.chdir(cwd)
        os.close(dev)


@case
def smbus_module(_bus):
    import smbus
    bus = smbus.SMBus(1)
    try:
        return [bus.read_byte_data(REGS, 0xD0), bus.read_word_data(REGS, 0x88),
                bus.read_i2c_block_data(REGS, 0xF7, 8)]
    finally:
        bus.close()


@case
def periphery_transfer(_bus):
    from periphery import I2C
    i2c = I2C("/dev/i2c-1")
    try:
        messages = [I2C.Message([0xF7]), I2C.Message([0] * 8, read=True)]
        i2c.transfer(REGS, messages)
        return messages[1].data
    finally:
        i2c.close()


@case
def periphery_nack(_bus):
    from periphery import I2C, I2CError
    i2c = I2C("/dev/i2c-1")
    try:
        i2c.transfer(ABSENT, [I2C.Message([0], read=True)])
    except I2CError as e:
        return {"errno": errno.errorcode[e.errno]}
    finally:
        i2c.close()
    return "no error"


def main():
    names = sys.argv[1:] or list(CASES)
    results = {}
    with SMBus(1) as bus:
        for name in names:
            try:
                results[name] = {"value": CASES[name](bus)}
            except OSError as e:
                results[name] = {"errno": errno.errorcode.get(e.errno, str(e.errno))}
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()

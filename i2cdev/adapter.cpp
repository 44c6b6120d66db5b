#include "adapter.h"

#include <linux/i2c-dev.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace korvane::i2cdev {

namespace {

constexpr unsigned long kMaxAddress7 = 0x7F;

// Message flags the adapter carries out. A stop after every message is what split
// transfers do anyway; the DMA flag has no meaning outside the kernel.
constexpr uint16_t kKnownFlags = I2C_M_RD | I2C_M_STOP | I2C_M_DMA_SAFE;

}  // namespace

BusFile::BusFile(const BusTarget& target, const Settings& settings, int access_mode)
    : link_(target, settings.bitrate, settings.combined, settings.verbose),
      access_mode_(access_mode),
      owner_(getpid()),
      timeout_ms_(settings.timeout_ms) {}

// The connection and its receive thread stay with the process that opened the bus: a
// child created by fork neither uses nor closes them (nor waits for a lock that a thread
// of its parent held at the fork), and opens the bus itself.
bool BusFile::InOtherProcess() const { return getpid() != owner_; }

BusFile::~BusFile() {
  if (InOtherProcess()) link_.Abandon();
}

int BusFile::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_.Connect(timeout_ms_);
}

int BusFile::Transfer(const Message* messages, std::size_t count) {
  if (reconnect_) {
    reconnect_ = false;
    const int rc = link_.Connect(timeout_ms_);
    if (rc < 0) return rc;
  }
  // No gateway reply stands for lost arbitration, the one failure a kernel adapter
  // retries, so the retry count set by I2C_RETRIES never comes into play.
  return link_.Transfer(messages, count);
}

long BusFile::Ioctl(unsigned long request, void* argument) {
  const unsigned long value = reinterpret_cast<unsigned long>(argument);
  if (InOtherProcess()) return -EIO;
  std::lock_guard<std::mutex> lock(mutex_);
  switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
      // No kernel driver claims a gateway's addresses, so both requests behave alike.
      if (value > kMaxAddress7) return -EINVAL;
      address_ = static_cast<uint16_t>(value);
      return 0;
    case I2C_TENBIT:
      return value == 0 ? 0 : -EOPNOTSUPP;
    case I2C_PEC:
      pec_ = value != 0;
      return 0;
    case I2C_FUNCS:
      if (argument == nullptr) return -EFAULT;
      *static_cast<unsigned long*>(argument) = kFunctionality;
      return 0;
    case I2C_RETRIES:
      if (value > INT_MAX) return -EINVAL;
      retries_ = value;
      return 0;
    case I2C_TIMEOUT: {
      // In units of 10 ms; the device's waits take it from the next transfer on, over a
      // fresh connection.
      if (value > INT_MAX / 10) return -EINVAL;
      if (value == 0) return -EINVAL;
      timeout_ms_ = static_cast<int>(value * 10);
      reconnect_ = true;
      return 0;
    }
    case I2C_RDWR:
      return ReadWriteMessages(argument);
    case I2C_SMBUS:
      return Smbus(argument);
    default:
      return -ENOTTY;
  }
}

long BusFile::ReadWriteMessages(void* argument) {
  if (argument == nullptr) return -EFAULT;
  const auto* request = static_cast<const i2c_rdwr_ioctl_data*>(argument);
  if (request->msgs == nullptr || request->nmsgs == 0 || request->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
    return -EINVAL;
  Message messages[I2C_RDWR_IOCTL_MAX_MSGS];
  // Every message is checked before the first goes out.
  for (uint32_t i = 0; i < request->nmsgs; ++i) {
    const i2c_msg& m = request->msgs[i];
    if (m.len > kMaxMessageLength) return -EINVAL;
    if (m.len > 0 && m.buf == nullptr) return -EFAULT;
    if ((m.flags & ~kKnownFlags) != 0) return -EOPNOTSUPP;
    if (m.addr > kMaxAddress7) return -EINVAL;
    messages[i] = Message{m.addr, (m.flags & I2C_M_RD) != 0, m.buf, m.len};
  }
  // Read messages are filled only when the whole transfer succeeded.
  std::size_t to_read = 0;
  for (uint32_t i = 0; i < request->nmsgs; ++i)
    if (messages[i].read) to_read += messages[i].length;
  std::vector<uint8_t> incoming(to_read);
  std::size_t at = 0;
  for (uint32_t i = 0; i < request->nmsgs; ++i) {
    if (!messages[i].read) continue;
    messages[i].data = incoming.data() + at;
    at += messages[i].length;
  }
  const int rc = Transfer(messages, request->nmsgs);
  if (rc < 0) return rc;
  for (uint32_t i = 0; i < request->nmsgs; ++i)
    if (messages[i].read && messages[i].length > 0)
      std::memcpy(request->msgs[i].buf, messages[i].data, messages[i].length);
  return static_cast<long>(request->nmsgs);
}

long BusFile::Smbus(void* argument) {
  if (argument == nullptr) return -EFAULT;
  const auto* request = static_cast<const i2c_smbus_ioctl_data*>(argument);
  uint32_t size = request->size;
  switch (size) {
    case I2C_SMBUS_QUICK:
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
      break;
    default:
      return -EINVAL;
  }
  if (request->read_write != I2C_SMBUS_READ && request->read_write != I2C_SMBUS_WRITE) return -EINVAL;
  const bool uses_data = !(size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && request->read_write == I2C_SMBUS_WRITE));
  if (uses_data && request->data == nullptr) return -EINVAL;
  if (size == I2C_SMBUS_BLOCK_PROC_CALL) return -EOPNOTSUPP;

  i2c_smbus_data data{};
  std::size_t data_size = sizeof data.block;
  if (size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA) data_size = sizeof data.byte;
  if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL) data_size = sizeof data.word;
  if (uses_data && (request->read_write == I2C_SMBUS_WRITE || size == I2C_SMBUS_PROC_CALL ||
                    size == I2C_SMBUS_I2C_BLOCK_DATA))
    std::memcpy(&data, request->data, data_size);
  // The old form of the I2C block read always asks for 32 bytes.
  if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
    size = I2C_SMBUS_I2C_BLOCK_DATA;
    if (request->read_write == I2C_SMBUS_READ) data.block[0] = I2C_SMBUS_BLOCK_MAX;
  }
  const int rc = SmbusTransaction(*this, address_, pec_, request->read_write, request->command, size, &data);
  if (rc < 0) return rc;
  if (uses_data && (request->read_write == I2C_SMBUS_READ || size == I2C_SMBUS_PROC_CALL))
    std::memcpy(request->data, &data, data_size);
  return 0;
}

int BusFile::ReadWrite(uint8_t* buffer, std::size_t count, bool read) {
  // Longer requests are cut to the largest message, as i2c-dev does.
  if (count > kMaxMessageLength) count = kMaxMessageLength;
  // A read fills the caller's buffer only when it succeeded.
  std::vector<uint8_t> incoming(read ? count : 0);
  const Message message{address_, read, read ? incoming.data() : buffer, count};
  if (InOtherProcess()) return -EIO;
  std::lock_guard<std::mutex> lock(mutex_);
  const int rc = Transfer(&message, 1);
  if (rc < 0) return rc;
  if (read && count > 0) std::memcpy(buffer, incoming.data(), count);
  return static_cast<int>(count);
}

ssize_t BusFile::Read(void* buffer, std::size_t count) {
  if (access_mode_ == O_WRONLY) return -EBADF;
  return ReadWrite(static_cast<uint8_t*>(buffer), count, true);
}

ssize_t BusFile::Write(const void* buffer, std::size_t count) {
  if (access_mode_ == O_RDONLY) return -EBADF;
  // The gateway only reads a write message's data.
  return ReadWrite(const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), count, false);
}

}  // namespace korvane::i2cdev

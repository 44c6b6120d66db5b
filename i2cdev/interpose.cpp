// The C library entry points through which programs reach /dev/i2c-N. A bus is opened as
// a memfd, so the program holds a real descriptor that no other file can share; the table
// below maps such descriptors to their open bus. Every call on any other descriptor goes
// straight to the C library.
#include <dlfcn.h>
#include <linux/i2c-dev.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapter.h"
#include "bus_config.h"

#define KORVANE_INTERPOSE extern "C" __attribute__((visibility("default")))

extern "C" {
// The fortified forms, which the headers declare only under _FORTIFY_SOURCE.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t buffer_size);
[[noreturn]] void __chk_fail(void);
}

namespace {

using korvane::i2cdev::BusFile;
using korvane::i2cdev::BusNumberOfPath;
using korvane::i2cdev::BusTarget;
using korvane::i2cdev::Settings;

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The C library's own functions, looked up on first use.
#define KORVANE_NEXT(name, type)              \
  type Next_##name() {                        \
    static const type fn = Next<type>(#name); \
    return fn;                                \
  }
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using FcntlFn = int (*)(int, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseRangeFn = int (*)(unsigned, unsigned, int);
KORVANE_NEXT(openat, OpenatFn)
KORVANE_NEXT(close, CloseFn)
KORVANE_NEXT(dup, DupFn)
KORVANE_NEXT(dup2, Dup2Fn)
KORVANE_NEXT(dup3, Dup3Fn)
KORVANE_NEXT(fcntl, FcntlFn)
KORVANE_NEXT(read, ReadFn)
KORVANE_NEXT(write, WriteFn)
KORVANE_NEXT(ioctl, IoctlFn)
KORVANE_NEXT(close_range, CloseRangeFn)

const Settings* TheSettings() {
  static const Settings* settings = [] {
    auto* s = new Settings;
    std::string error;
    if (!korvane::i2cdev::SettingsFromEnvironment(s, &error)) {
      std::fprintf(stderr, "korvane-i2cdev: %s; no bus is emulated\n", error.c_str());
      s->buses.clear();
    }
    return s;
  }();
  return settings;
}

// Descriptors of open buses. A descriptor below kFlagged is looked up only when its flag
// is set, so calls on every other descriptor take no lock. The file's identity guards
// against a descriptor that was closed behind the table's back and reused.
struct Entry {
  std::shared_ptr<BusFile> bus;
  dev_t device;
  ino_t inode;
};
constexpr int kFlagged = 4096;
std::atomic<bool> g_flagged[kFlagged];
std::atomic<int> g_unflagged_count{0};
std::mutex g_mutex;
auto* g_table = new std::unordered_map<int, Entry>;  // kept past exit: atexit code may close

// The process the table belongs to. A child created by vfork (as posix_spawn and Python's
// subprocess do) runs in its parent's memory until it executes a program: its close and
// dup2 calls must leave the parent's table alone. A child created by fork owns its copy,
// and finds the table's lock free even when another thread of its parent held it.
std::atomic<pid_t> g_table_owner{0};

__attribute__((constructor)) void TrackTableOwner() {
  g_table_owner.store(getpid());
  pthread_atfork([] { g_mutex.lock(); }, [] { g_mutex.unlock(); },
                 [] {
                   g_table_owner.store(getpid());
                   g_mutex.unlock();
                 });
}

bool OwnsTable() {
  const pid_t owner = g_table_owner.load();
  return owner == 0 || owner == getpid();
}

bool MayBeBus(int fd) {
  if (fd < 0) return false;
  if (fd < kFlagged) return g_flagged[fd].load(std::memory_order_acquire);
  return g_unflagged_count.load(std::memory_order_acquire) > 0;
}

void SetFlag(int fd, bool tracked) {
  if (fd < kFlagged) {
    g_flagged[fd].store(tracked, std::memory_order_release);
  } else {
    g_unflagged_count.fetch_add(tracked ? 1 : -1, std::memory_order_acq_rel);
  }
}

// Removes fd from the table; the bus comes back so that it is released (and its
// connection closed) after the table's lock is let go.
std::shared_ptr<BusFile> Forget(int fd) {
  if (!MayBeBus(fd) || !OwnsTable()) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_table->find(fd);
  if (it == g_table->end()) return nullptr;
  std::shared_ptr<BusFile> bus = std::move(it->second.bus);
  g_table->erase(it);
  SetFlag(fd, false);
  return bus;
}

void Remember(int fd, std::shared_ptr<BusFile> bus, dev_t device, ino_t inode) {
  if (!OwnsTable()) return;
  std::shared_ptr<BusFile> replaced;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& entry = (*g_table)[fd];
  replaced = std::move(entry.bus);
  if (!replaced) SetFlag(fd, true);
  entry = Entry{std::move(bus), device, inode};
}

// The bus behind fd, with the identity of the file, or nothing.
std::shared_ptr<BusFile> Find(int fd, Entry* found = nullptr) {
  if (!MayBeBus(fd) || !OwnsTable()) return nullptr;
  std::shared_ptr<BusFile> stale;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_table->find(fd);
  if (it == g_table->end()) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != it->second.device || st.st_ino != it->second.inode) {
    stale = std::move(it->second.bus);
    g_table->erase(it);
    SetFlag(fd, false);
    return nullptr;
  }
  if (found != nullptr) *found = it->second;
  return it->second.bus;
}

// A new descriptor that shares fd's open file shares its bus too.
void Duplicated(int fd, int copy) {
  Forget(copy);
  Entry entry;
  if (copy >= 0 && Find(fd, &entry)) Remember(copy, entry.bus, entry.device, entry.inode);
}

const BusTarget* TargetOfPath(int dirfd, const char* path) {
  if (path == nullptr || std::strstr(path, "i2c") == nullptr) return nullptr;
  const Settings* settings = TheSettings();
  if (settings->buses.empty()) return nullptr;
  std::string base;
  if (path[0] != '/') {
    char buffer[PATH_MAX];
    ssize_t n = -1;
    if (dirfd == AT_FDCWD) {
      if (getcwd(buffer, sizeof buffer) != nullptr) n = static_cast<ssize_t>(std::strlen(buffer));
    } else {
      const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
      n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    }
    if (n < 0) return nullptr;
    base.assign(buffer, static_cast<std::size_t>(n));
  }
  const int number = BusNumberOfPath(base, path);
  if (number < 0) return nullptr;
  for (const BusTarget& target : settings->buses)
    if (target.bus == number) return &target;
  return nullptr;
}

int OpenBus(const BusTarget& target, int flags) {
  if ((flags & O_DIRECTORY) != 0) {
    errno = ENOTDIR;
    return -1;
  }
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    errno = EEXIST;
    return -1;
  }
  const std::string name = "i2c-" + std::to_string(target.bus);
  const int fd = memfd_create(name.c_str(), (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  struct stat st;
  if (((flags & O_NONBLOCK) != 0 && Next_fcntl()(fd, F_SETFL, O_NONBLOCK) != 0) || fstat(fd, &st) != 0) {
    const int saved = errno;
    Next_close()(fd);
    errno = saved;
    return -1;
  }
  auto bus = std::make_shared<BusFile>(target, *TheSettings(), flags & O_ACCMODE);
  const int rc = bus->Open();
  if (rc < 0) {
    Next_close()(fd);
    errno = -rc;
    return -1;
  }
  Remember(fd, std::move(bus), st.st_dev, st.st_ino);
  return fd;
}

int Open(int dirfd, const char* path, int flags, mode_t mode) {
  if (const BusTarget* target = TargetOfPath(dirfd, path)) return OpenBus(*target, flags);
  return Next_openat()(dirfd, path, flags, mode);
}

// The mode argument is there only when the flags can create a file.
bool TakesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename T>
T Result(T rc) {
  if (rc < 0) {
    errno = static_cast<int>(-rc);
    return -1;
  }
  return rc;
}

bool IsBusRequest(unsigned long request) {
  return (request >= I2C_RETRIES && request <= I2C_PEC) || request == I2C_SMBUS;
}

int Fcntl(int fd, int cmd, void* argument) {
  const int rc = Next_fcntl()(fd, cmd, argument);
  if (rc >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) Duplicated(fd, rc);
  return rc;
}

}  // namespace

#define KORVANE_MODE_ARGUMENT(flags, last)   \
  mode_t mode = 0;                           \
  if (TakesMode(flags)) {                    \
    va_list ap;                              \
    va_start(ap, last);                      \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                              \
  }

KORVANE_INTERPOSE int open(const char* path, int flags, ...) {
  KORVANE_MODE_ARGUMENT(flags, flags)
  return Open(AT_FDCWD, path, flags, mode);
}

KORVANE_INTERPOSE int open64(const char* path, int flags, ...) {
  KORVANE_MODE_ARGUMENT(flags, flags)
  return Open(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

KORVANE_INTERPOSE int openat(int dirfd, const char* path, int flags, ...) {
  KORVANE_MODE_ARGUMENT(flags, flags)
  return Open(dirfd, path, flags, mode);
}

KORVANE_INTERPOSE int openat64(int dirfd, const char* path, int flags, ...) {
  KORVANE_MODE_ARGUMENT(flags, flags)
  return Open(dirfd, path, flags | O_LARGEFILE, mode);
}

KORVANE_INTERPOSE int __open_2(const char* path, int flags) { return Open(AT_FDCWD, path, flags, 0); }
KORVANE_INTERPOSE int __open64_2(const char* path, int flags) {
  return Open(AT_FDCWD, path, flags | O_LARGEFILE, 0);
}
KORVANE_INTERPOSE int __openat_2(int dirfd, const char* path, int flags) { return Open(dirfd, path, flags, 0); }
KORVANE_INTERPOSE int __openat64_2(int dirfd, const char* path, int flags) {
  return Open(dirfd, path, flags | O_LARGEFILE, 0);
}

KORVANE_INTERPOSE int close(int fd) {
  const std::shared_ptr<BusFile> bus = Forget(fd);
  return Next_close()(fd);
}

KORVANE_INTERPOSE int close_range(unsigned first, unsigned last, int flags) noexcept {
  const CloseRangeFn next = Next_close_range();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int rc = next(first, last, flags);
  if (rc == 0 && (flags & CLOSE_RANGE_CLOEXEC) == 0 && OwnsTable()) {
    std::vector<int> closed;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (const auto& [fd, entry] : *g_table)
        if (static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last) closed.push_back(fd);
    }
    for (int fd : closed) Forget(fd);
  }
  return rc;
}

KORVANE_INTERPOSE int dup(int fd) noexcept {
  const int copy = Next_dup()(fd);
  if (copy >= 0) Duplicated(fd, copy);
  return copy;
}

KORVANE_INTERPOSE int dup2(int fd, int copy) noexcept {
  const int rc = Next_dup2()(fd, copy);
  if (rc >= 0 && fd != copy) Duplicated(fd, rc);
  return rc;
}

KORVANE_INTERPOSE int dup3(int fd, int copy, int flags) noexcept {
  const int rc = Next_dup3()(fd, copy, flags);
  if (rc >= 0) Duplicated(fd, rc);
  return rc;
}

KORVANE_INTERPOSE int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const int rc = Fcntl(fd, cmd, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

KORVANE_INTERPOSE int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const int rc = Fcntl(fd, cmd, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

KORVANE_INTERPOSE ssize_t read(int fd, void* buffer, size_t count) {
  if (const auto bus = Find(fd)) return Result(bus->Read(buffer, count));
  return Next_read()(fd, buffer, count);
}

KORVANE_INTERPOSE ssize_t __read_chk(int fd, void* buffer, size_t count, size_t buffer_size) {
  if (count > buffer_size) __chk_fail();
  return read(fd, buffer, count);
}

KORVANE_INTERPOSE ssize_t write(int fd, const void* buffer, size_t count) {
  if (const auto bus = Find(fd)) return Result(bus->Write(buffer, count));
  return Next_write()(fd, buffer, count);
}

KORVANE_INTERPOSE int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* argument = va_arg(ap, void*);
  va_end(ap);
  if (IsBusRequest(request)) {
    if (const auto bus = Find(fd)) return static_cast<int>(Result(bus->Ioctl(request, argument)));
  }
  return Next_ioctl()(fd, request, argument);
}

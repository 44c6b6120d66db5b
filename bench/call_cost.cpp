// korvane-call-cost: what one call costs the caller's process, counted rather than timed:
// heap allocations per call of every device operation in steady state, and (run under
// callgrind by scripts/call-cost.sh) the user-space instructions of I2CRead against a raw
// send/recv ping-pong of the same telegrams. Against the echo gateway on loopback.
//
//   korvane-call-cost allocations      prints allocations per call; exits 1 if any allocates
//   korvane-call-cost read N           N calls of I2CRead(8) inside LibraryReads
//   korvane-call-cost raw N            N raw round trips inside RawReads

#include <KorvaneI2C.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "echo_gateway.h"
#include "raw_client.h"

namespace {

std::atomic<long> g_allocations{0};
// The in-process echo gateway's thread, whose allocations are the peer's, not the library's.
std::atomic<pid_t> g_gateway_thread{0};

pid_t ThisThread() {
  thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

}  // namespace

// Every operator new of the process, the shared library's included, comes here.
void* operator new(std::size_t size) {
  if (ThisThread() != g_gateway_thread.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korvane::bench {
namespace {

constexpr int kSlave = 0xA0;
constexpr int kBytes = 8;

// The measured loops: callgrind collects inside these functions only.
__attribute__((noinline)) bool LibraryReads(int handle, long n) {
  unsigned char in[kBytes];
  for (long i = 0; i < n; ++i) {
    if (I2CRead(handle, kSlave, in, kBytes) != 0) return false;
  }
  return true;
}

__attribute__((noinline)) bool RawReads(RawClient* raw, Bytes* request, std::size_t reply, long n) {
  for (long i = 0; i < n; ++i) {
    if (!raw->RoundTrip(request, reply)) return false;
  }
  return true;
}

struct Operation {
  const char* name;
  bool (*call)(int handle);
};

unsigned char g_buffer[64];

const Operation kOperations[] = {
    {"I2CRead", [](int h) { return I2CRead(h, kSlave, g_buffer, kBytes) == 0; }},
    {"I2CWrite", [](int h) { int v = 0; return I2CWrite(h, kSlave, g_buffer, kBytes, &v) == 0; }},
    {"I2CReadEEProm", [](int h) { return I2CReadEEProm(h, 0, 0, g_buffer, 16, 0) == 0; }},
    {"I2CWriteEEProm", [](int h) { return I2CWriteEEProm(h, 0, 0, g_buffer, 16, 0) == 0; }},
    {"I2CWriteEEPromPollAck", [](int h) { return I2CWriteEEPromPollAck(h, 0, 0, g_buffer, 16, 0, 10) == 0; }},
    {"I2CReadDigital", [](int h) { int a = 0, b = 0; return I2CReadDigital(h, &a, &b) == 0; }},
    {"I2CWriteDigital", [](int h) { return I2CWriteDigital(h, 5) == 0; }},
    {"I2CReset", [](int h) { return I2CReset(h) == 0; }},
    {"I2CSequence", [](int h) {
       int count = 0, value = 0;
       return I2CSequence(h, g_buffer, 4, g_buffer + 32, 16, &count, &value) == 0;
     }},
    {"I2CRAWStart", [](int h) { return I2CRAWStart(h) == 0; }},
    {"I2CRAWSend", [](int h) { return I2CRAWSend(h, 0xA0, 0) == 0; }},
    {"I2CRAWGet", [](int h) { char c = 0; return I2CRAWGet(h, 1, &c) == 0; }},
    {"I2CRAWStop", [](int h) { return I2CRAWStop(h) == 0; }},
    {"DeviceInfo", [](int h) { unsigned char r[KORVANE_DEVICE_INFO_SIZE]; return DeviceInfo(h, r) == 0; }},
    {"DeviceStatus", [](int h) { char t[64]; return DeviceStatus(h, t, sizeof t) >= 1; }},
};

int Allocations(int handle) {
  constexpr long kCalls = 2000;
  int failed = 0;
  std::printf("%-22s %s\n", "operation", "allocations per call");
  for (const Operation& op : kOperations) {
    for (int i = 0; i < 100; ++i) op.call(handle);  // buffers reach their size
    const long before = g_allocations.load();
    bool ok = true;
    for (long i = 0; i < kCalls && ok; ++i) ok = op.call(handle);
    const double per_call = static_cast<double>(g_allocations.load() - before) / kCalls;
    std::printf("%-22s %.3f%s\n", op.name, per_call, ok ? "" : "  (a call failed)");
    if (!ok || per_call > 0) failed = 1;
  }
  return failed;
}

int Main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "allocations";
  const long n = argc > 2 ? std::atol(argv[2]) : 1000;
  EchoGateway gateway;
  if (!gateway.Start(96)) {
    std::fprintf(stderr, "korvane-call-cost: echo gateway: %s\n", gateway.error().c_str());
    return 2;
  }
  g_gateway_thread.store(gateway.tid());
  if (mode == "raw") {
    RawClient raw;
    std::string error;
    if (!raw.Connect(gateway.port(), &error)) return 2;
    Bytes request = RawReadRequest(kBytes);
    const std::size_t reply = RawReadReplySize(kBytes);
    const bool ok = RawReads(&raw, &request, reply, 100) && RawReads(&raw, &request, reply, n);
    raw.Close();
    return ok ? 0 : 1;
  }
  int handle = -1;
  const int rc = I2COpenDeviceEx(&handle, 100, gateway.port_index(), "127.0.0.1", 1000);
  if (rc != 0) {
    std::fprintf(stderr, "korvane-call-cost: open: 0x%X\n", static_cast<unsigned>(rc));
    return 2;
  }
  int result = 0;
  if (mode == "read") {
    result = LibraryReads(handle, 100) && LibraryReads(handle, n) ? 0 : 1;
  } else {
    result = Allocations(handle);
  }
  I2CCloseDevice(handle);
  return result;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) { return korvane::bench::Main(argc, argv); }

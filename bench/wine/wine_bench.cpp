// korvane-wine-bench: one request and its confirmation through the Windows DLLs, against the
// fastest client Winsock allows on the same machine in the same run: a blocking send/recv
// ping-pong of the same telegram sizes on the caller's thread, to the same echo gateway.
//   korvane-wine-bench --index N [--iterations N] [--rounds N] DLL[:stdcall] ...
// --index is the echo gateway's port index (port 5000 + 100 * N on 127.0.0.1); --iterations
// the timed calls per case (default 20000), made in --rounds turns (default 20) that the cases
// take one after the other, so that a busy moment of the machine hits them alike. Each DLL is
// loaded by path; ":stdcall" marks the callee-cleans build, whose exports carry decorated
// names; --timeout-ms is the time-out the devices are opened with (default 2000). Every case
// reports the median and the 99th percentile of its calls and their ratios to raw.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "stats.h"
#include "telegram.h"

namespace {

using korvane::bench::Bytes;
using korvane::bench::Summary;

#if defined(__i386__)
#define BENCH_STDCALL __stdcall
#define BENCH_CDECL __cdecl
#else
#define BENCH_STDCALL
#define BENCH_CDECL
#endif

constexpr uint16_t kReadLength = 8;
constexpr int kBitRate = 100;
constexpr int kSlave = 0xA0;

int64_t NowNs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const int64_t ticks = c.QuadPart;
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

// The baseline client: one blocking socket with TCP_NODELAY, send then recv until the whole
// confirmation is in.
class RawWinsock {
 public:
  ~RawWinsock() { Close(); }

  bool Connect(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return false;
    const DWORD one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    Bytes hello = korvane::bench::MakeTelegram(korvane::bench::kCmdConnect, 1, nullptr, 0);
    return Exchange(&hello, korvane::bench::kFrameOverhead + 1) && reply_[6] == 0;
  }

  // Sends request with the next id and receives reply_size bytes carrying that id.
  bool Exchange(Bytes* request, std::size_t reply_size) {
    const uint16_t id = next_id_++;
    korvane::bench::SetTelegramId(request, id);
    const int size = static_cast<int>(request->size());
    for (int done = 0; done < size;) {
      const int n = send(socket_, reinterpret_cast<const char*>(request->data()) + done, size - done, 0);
      if (n <= 0) return false;
      done += n;
    }
    if (reply_size > sizeof reply_) return false;
    for (std::size_t done = 0; done < reply_size;) {
      const int n = recv(socket_, reinterpret_cast<char*>(reply_) + done, static_cast<int>(reply_size - done), 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return korvane::bench::ReadLE16(reply_ + 4) == id;
  }

  void Close() {
    if (socket_ == INVALID_SOCKET) return;
    Bytes bye = korvane::bench::MakeTelegram(korvane::bench::kCmdDisconnect, 0, nullptr, 0);
    Exchange(&bye, korvane::bench::kFrameOverhead + 1);
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t next_id_ = 2;
  uint8_t reply_[256] = {};
};

// One DLL, loaded by path, with a device open on the echo gateway.
class Library {
 public:
  Library(std::string path, bool callee_cleans) : path_(std::move(path)), callee_cleans_(callee_cleans) {}
  ~Library() {
    if (handle_ >= 0) Close(handle_);
    if (module_ != nullptr) FreeLibrary(module_);
  }

  std::string Name() const {
    const std::size_t slash = path_.find_last_of("/\\");
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
  }

  bool Load(int port_index, int timeout_ms, std::string* error) {
    module_ = LoadLibraryA(path_.c_str());
    if (module_ == nullptr) return Fail(error, "cannot load");
    open_ = Find(callee_cleans_ ? "_I2COpenDeviceEx@20" : "I2COpenDeviceEx");
    read_ = Find(callee_cleans_ ? "_I2CRead@16" : "I2CRead");
    close_ = Find(callee_cleans_ ? "_I2CCloseDevice@4" : "I2CCloseDevice");
    if (open_ == nullptr || read_ == nullptr || close_ == nullptr) return Fail(error, "exports missing");
    int handle = -1;
    const int rc = Open(&handle, port_index, timeout_ms);
    if (rc != 0) return Fail(error, "open failed with result " + std::to_string(rc));
    handle_ = handle;
    return true;
  }

  int Read(uint8_t* buffer) {
    return Call<int(BENCH_STDCALL*)(int, int, unsigned char*, int), int(BENCH_CDECL*)(int, int, unsigned char*, int)>(
        read_, handle_, kSlave, buffer, static_cast<int>(kReadLength));
  }

 private:
  bool Fail(std::string* error, const std::string& what) {
    *error = path_ + ": " + what;
    return false;
  }
  void* Find(const char* name) { return reinterpret_cast<void*>(GetProcAddress(module_, name)); }
  int Open(int* handle, int port_index, int timeout_ms) {
    return Call<int(BENCH_STDCALL*)(int*, int, int, const char*, int), int(BENCH_CDECL*)(int*, int, int, const char*, int)>(
        open_, handle, kBitRate, port_index, "127.0.0.1", timeout_ms);
  }
  int Close(int handle) { return Call<int(BENCH_STDCALL*)(int), int(BENCH_CDECL*)(int)>(close_, handle); }

  // Calls an export with the convention of this build of the library.
  template <typename Std, typename C, typename... Args>
  int Call(void* function, Args... args) {
    if (callee_cleans_) {
      Std f;
      std::memcpy(&f, &function, sizeof f);
      return f(args...);
    }
    C f;
    std::memcpy(&f, &function, sizeof f);
    return f(args...);
  }

  std::string path_;
  bool callee_cleans_;
  HMODULE module_ = nullptr;
  void* open_ = nullptr;
  void* read_ = nullptr;
  void* close_ = nullptr;
  int handle_ = -1;
};

struct Options {
  int index = -1;
  int iterations = 20000;
  int rounds = 20;
  int timeout_ms = 2000;
  std::vector<std::string> dlls;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--index" && has_value) {
      o->index = std::atoi(argv[++i]);
    } else if (arg == "--iterations" && has_value) {
      o->iterations = std::atoi(argv[++i]);
    } else if (arg == "--timeout-ms" && has_value) {
      o->timeout_ms = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && has_value) {
      o->rounds = std::atoi(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-') {
      o->dlls.push_back(arg);
    } else {
      return false;
    }
  }
  return o->index > 0 && o->rounds > 0 && o->iterations >= o->rounds;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: korvane-wine-bench --index N [--iterations N] [--rounds N] [--timeout-ms N] DLL[:stdcall] ...\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;

  RawWinsock raw;
  if (!raw.Connect(5000 + 100 * options.index)) {
    std::fprintf(stderr, "korvane-wine-bench: raw connect to port index %d failed\n", options.index);
    return 1;
  }
  std::vector<Library*> libraries;
  for (const std::string& spec : options.dlls) {
    const std::size_t colon = spec.rfind(":stdcall");
    const bool callee_cleans = colon != std::string::npos && colon + 8 == spec.size();
    auto* library = new Library(callee_cleans ? spec.substr(0, colon) : spec, callee_cleans);
    std::string error;
    if (!library->Load(options.index, options.timeout_ms, &error)) {
      std::fprintf(stderr, "korvane-wine-bench: %s\n", error.c_str());
      return 1;
    }
    libraries.push_back(library);
  }

  const uint8_t payload[4] = {kSlave, 0x00, kReadLength, 0x00};
  Bytes request = korvane::bench::MakeTelegram(korvane::bench::kCmdRead, 0, payload, sizeof payload);
  const std::size_t reply_size = korvane::bench::kFrameOverhead + 1 + kReadLength;

  // Case 0 is raw, then one case per DLL; each takes its turn in every round.
  const std::size_t cases = 1 + libraries.size();
  std::vector<std::vector<int64_t>> samples(cases);
  long failures = 0;
  uint8_t buffer[kReadLength];
  auto call = [&](std::size_t c) {
    if (c == 0) return raw.Exchange(&request, reply_size);
    return libraries[c - 1]->Read(buffer) == 0;
  };
  for (std::size_t c = 0; c < cases; ++c) {
    for (int i = 0; i < options.iterations / 10 + 1; ++i) failures += call(c) ? 0 : 1;  // warm-up
  }
  const int per_turn = options.iterations / options.rounds;
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t c = 0; c < cases; ++c) {
      for (int i = 0; i < per_turn; ++i) {
        const int64_t start = NowNs();
        const bool ok = call(c);
        samples[c].push_back(NowNs() - start);
        failures += ok ? 0 : 1;
      }
    }
  }

  std::printf("%d-bit, %d calls per case in %d turns, echo gateway on port %d\n", static_cast<int>(sizeof(void*) * 8),
              per_turn * options.rounds, options.rounds, 5000 + 100 * options.index);
  std::printf("%-34s %10s %10s %9s %9s\n", "case", "median_us", "p99_us", "median_x", "p99_x");
  const Summary base = korvane::bench::Summarize(samples[0]);
  for (std::size_t c = 0; c < cases; ++c) {
    const Summary s = korvane::bench::Summarize(samples[c]);
    const std::string name = c == 0 ? "raw Winsock ping-pong" : libraries[c - 1]->Name() + " I2CRead(8)";
    std::printf("%-34s %10.1f %10.1f %9.2f %9.2f\n", name.c_str(), s.median_us, s.p99_us, s.median_us / base.median_us,
                s.p99_us / base.p99_us);
  }
  for (Library* library : libraries) delete library;
  raw.Close();
  WSACleanup();
  if (failures > 0) {
    std::printf("%ld calls failed\n", failures);
    return 1;
  }
  return 0;
}

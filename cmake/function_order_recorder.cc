// Records the functions a process runs, in the order of their first call,
// for the link order of the release daemon (scripts/function-order).
//
// Linked into every executable of a build configured with
// DRAV_RECORD_FUNCTION_ORDER=ON, whose code is compiled with
// -fsanitize-coverage=func,trace-pc-guard: the compiler gives each function
// a guard and calls __sanitizer_cov_trace_pc_guard on its entry. The first
// call of each function stores its address; at exit, when
// DRAV_FUNCTION_ORDER_OUT names a file, the addresses go there as offsets
// from the executable's load address, one hexadecimal number a line. This
// file itself is compiled without the instrumentation.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Far more than the functions of any of our executables; untouched pages of
// the array cost nothing.
constexpr size_t kCapacity = size_t{1} << 21;
uintptr_t first_calls[kCapacity];
std::atomic<size_t> recorded{0};
// A forked child that exits without exec must not overwrite the record.
pid_t recording_process = 0;

void WriteRecord() {
  const char* out = std::getenv("DRAV_FUNCTION_ORDER_OUT");
  if (out == nullptr || *out == '\0' || ::getpid() != recording_process) return;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&WriteRecord), &info) == 0) return;
  const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t count = std::min(recorded.load(), kCapacity);
  char line[24];
  for (size_t i = 0; i < count; ++i) {
    const int n = std::snprintf(line, sizeof line, "%zx\n", static_cast<size_t>(first_calls[i] - base));
    if (::write(fd, line, static_cast<size_t>(n)) != n) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc_guard_init(uint32_t* start, uint32_t* stop) {
  // Called once per instrumented module, possibly more than once for the
  // same guards: a guard already numbered stays as it is.
  static uint32_t next = 0;
  if (start == stop || *start != 0) return;
  if (next == 0) {
    recording_process = ::getpid();
    std::atexit(WriteRecord);
  }
  for (uint32_t* guard = start; guard < stop; ++guard) *guard = ++next;
}

extern "C" void __sanitizer_cov_trace_pc_guard(uint32_t* guard) {
  // The first caller of a function clears its guard; threads race for it.
  if (__atomic_exchange_n(guard, 0, __ATOMIC_RELAXED) == 0) return;
  const size_t at = recorded.fetch_add(1, std::memory_order_relaxed);
  if (at < kCapacity) first_calls[at] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

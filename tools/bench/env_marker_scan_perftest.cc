// What one environment-marker scan of the orphan reaper costs over this
// machine's /proc, against the floor: reading each of our processes'
// environ once with plain read() into a fixed buffer. Goal: within 2x.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon/orchestrator/agent_process_recovery.h"

namespace drav {
namespace {

void BM_EnvironmentMarkerScan(benchmark::State& state) {
  for (auto _ : state) {
    auto found = OrphanReaper::ScanProcesses(::getuid(), "no-such-daemon", "epoch", {});
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_EnvironmentMarkerScan)->Unit(benchmark::kMicrosecond);

void BM_PlainEnvironReads(benchmark::State& state) {
  const uid_t uid = ::getuid();
  static char buffer[1 << 16];
  for (auto _ : state) {
    size_t bytes = 0;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      const std::string dir = std::string("/proc/") + entry->d_name;
      struct stat info {};
      if (::stat(dir.c_str(), &info) != 0 || info.st_uid != uid) continue;
      const int fd = ::open((dir + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes += static_cast<size_t>(n);
      ::close(fd);
    }
    ::closedir(proc);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainEnvironReads)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace drav

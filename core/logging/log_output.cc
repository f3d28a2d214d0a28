#include "core/logging/log_output.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/fs/owner_only.h"

namespace drav {

void AppendLocalTimestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Converting to local time takes the time-zone lock; lines come in bursts
  // within one second, so each thread keeps the text of its last second.
  struct SecondCache {
    sys_seconds second{sys_seconds::min()};
    char text[32] = {};
    size_t size = 0;
  };
  thread_local SecondCache cache;

  auto second = floor<seconds>(when);
  if (second != cache.second) {
    std::time_t t = system_clock::to_time_t(second);
    std::tm local{};
    localtime_r(&t, &local);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%Y-%m-%d %H:%M:%S", &local);
    cache.second = second;
  }
  out.append(cache.text, cache.size);
  auto millis = duration_cast<milliseconds>(when - second).count();
  fmt::format_to(std::back_inserter(out), ".{:03}", millis);
}

bool CreateParentDirectories(const std::string& file_path) {
  const std::filesystem::path parent = std::filesystem::path(file_path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  return OwnerOnlyDirectory::CreateMissing(parent.string()) && std::filesystem::is_directory(parent, ec);
}

}  // namespace drav

#include "daemon/headless/vendor_cli_watcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "daemon/headless/last_write_ticks.h"

namespace drav {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows before giving up (ELOOP).
constexpr int kMaxLinkHops = 40;

// Follows the chain of links at `path` to its final target (`path` itself
// when it is no link); none when the chain cannot be read.
std::optional<fs::path> FinalTarget(const fs::path& path) {
  std::error_code error;
  fs::path current = path;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(current, error)); ++hops) {
    if (hops == kMaxLinkHops) return std::nullopt;
    const fs::path target = fs::read_symlink(current, error);
    if (error) return std::nullopt;
    current = (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
  }
  if (error) return std::nullopt;
  return current;
}

}  // namespace

std::optional<CliBinaryStat> VendorCliWatcher::StatCliBinary(const BinaryProbe& binaries, const std::string& program) {
  try {
    const std::optional<std::string> resolved = binaries.Resolve(program);
    if (!resolved) return std::nullopt;
    const std::optional<fs::path> target = FinalTarget(fs::absolute(*resolved).lexically_normal());
    if (!target) return std::nullopt;
    struct stat facts {};
    if (::stat(target->c_str(), &facts) != 0 || S_ISDIR(facts.st_mode)) return std::nullopt;
    return CliBinaryStat{target->string(), static_cast<int64_t>(facts.st_size), LastWriteTicks(facts)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace drav

#include "daemon/config/binary_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace drav {

namespace {

std::optional<std::string> LinkTarget(const std::string& path) {
  std::array<char, 4096> buffer{};
  const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  if (length < 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

std::optional<BinarySnapshot> BinarySnapshot::StatBinaryAt(std::optional<std::string_view> path,
                                                           const PathExists& exists) {
  if (!path || path->empty()) return std::nullopt;
  BinarySnapshot snapshot;
  snapshot.path = SnapLayout::Stabilize(ScriptInstallLayout::Stabilize(*path, exists), exists);
  if (auto script = ScriptInstallLayout::FromBinary(*path, exists)) {
    snapshot.current_target = LinkTarget(script->Current());
  } else if (auto snap = SnapLayout::FromBinary(*path)) {
    snapshot.current_target = LinkTarget(snap->Current());
  }
  struct stat facts {};
  if (stat(snapshot.path.c_str(), &facts) != 0 || S_ISDIR(facts.st_mode)) return std::nullopt;
  snapshot.length = static_cast<int64_t>(facts.st_size);
  snapshot.last_write_ns = static_cast<int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec;
  return snapshot;
}

std::optional<std::string> BinarySnapshot::RunningExecutablePath() { return LinkTarget("/proc/self/exe"); }

}  // namespace drav

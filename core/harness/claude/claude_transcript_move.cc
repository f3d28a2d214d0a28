#include "core/harness/claude/claude_transcript_move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace drav {
namespace fs = std::filesystem;

std::optional<std::string> ClaudeTranscriptMove::ProjectFolderOf(const std::string& path) {
  const fs::path file(path);
  if (!file.has_parent_path()) return std::nullopt;
  fs::path folder = file.parent_path();
  if (folder.filename() == "subagents") {
    folder = folder.parent_path().parent_path();
    if (folder.empty()) return std::nullopt;
  }
  return folder.string();
}

std::optional<std::string> ClaudeTranscriptMove::Find(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  const auto project = ProjectFolderOf(absolute.lexically_normal().string());
  if (!project) return std::nullopt;
  const fs::path project_folder(*project);
  const fs::path projects = project_folder.parent_path();
  if (projects.empty() || !fs::is_directory(projects, ec)) return std::nullopt;
  const fs::path real_projects = fs::canonical(projects, ec);
  if (ec) return std::nullopt;
  const fs::path relative = absolute.lexically_normal().lexically_relative(project_folder);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;

  std::optional<std::string> kept;
  struct timespec kept_time{};
  fs::directory_iterator it(projects, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path candidate = it->path() / relative;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code resolve_ec;
    const fs::path real = fs::canonical(candidate, resolve_ec);
    if (resolve_ec) continue;
    const fs::path inside = real.lexically_relative(real_projects);
    if (inside.empty() || *inside.begin() == "..") continue;
    const bool newer = st.st_mtim.tv_sec > kept_time.tv_sec ||
                       (st.st_mtim.tv_sec == kept_time.tv_sec && st.st_mtim.tv_nsec > kept_time.tv_nsec);
    if (!kept || newer) {
      kept = real.string();
      kept_time = st.st_mtim;
    }
  }
  return kept;
}

}  // namespace drav

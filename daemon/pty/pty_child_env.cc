#include "daemon/pty/pty_child_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/logging/log.h"

extern char** environ;

namespace drav {

namespace {

constexpr LogMessage kLogPathEntriesSkipped{1102001, LogLevel::kInformation, "LogPathEntriesSkipped",
                                            "Looking up {Program} on PATH skipped its empty and relative entries"};

std::string AbsoluteAgainst(const std::string& path, const std::string& cwd) {
  std::filesystem::path base = cwd.empty() ? std::filesystem::current_path() : std::filesystem::path(cwd);
  return (base / path).lexically_normal().string();
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

PtyEnvironment BuildChildEnvFrom(PtyEnvironment inherited, const PtyEnvironment& overrides,
                                 const std::vector<std::string>& removals, uint16_t cols, uint16_t rows) {
  PtyEnvironment env = std::move(inherited);
  env["TERM"] = "xterm-256color";
  env["LANG"] = "en_US.UTF-8";
  env["COLUMNS"] = std::to_string(cols);
  env["LINES"] = std::to_string(rows);
  auto remove_all = [&env](const auto& names) {
    for (const auto& name : names) env.erase(std::string(name));
  };
  remove_all(PtyEnvScrub::kInheritedVendorVariables);
  remove_all(PtyEnvScrub::kInheritedHarnessSessions);
  remove_all(PtyEnvScrub::kAgentMarkerVariables);
  remove_all(PtyEnvScrub::kSupervisorVariables);
  remove_all(PtyEnvScrub::kBootCarriers);
  remove_all(removals);
  for (const auto& [name, value] : overrides) env[name] = value;
  return env;
}

PtyEnvironment BuildChildEnv(const PtyEnvironment& overrides, const std::vector<std::string>& removals, uint16_t cols,
                             uint16_t rows) {
  PtyEnvironment inherited;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    inherited.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return BuildChildEnvFrom(std::move(inherited), overrides, removals, cols, rows);
}

std::vector<std::string> ToEnvpArray(const PtyEnvironment& environment) {
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

Result<std::string> ResolveExecutableAbsolutePath(const std::string& file, const std::string& cwd,
                                                  const PtyEnvironment& environment) {
  if (!file.empty() && file.front() == '/') return file;
  if (file.find('/') != std::string::npos) return AbsoluteAgainst(file, cwd);

  std::string path_list;
  if (auto it = environment.find("PATH"); it != environment.end()) {
    path_list = it->second;
  } else if (const char* ours = std::getenv("PATH")) {
    path_list = ours;
  }
  bool skipped = false;
  std::string found;
  if (!file.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t end = path_list.find(':', start);
      const std::string entry = path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!entry.empty() && entry.front() == '/') {
        const std::string candidate = (std::filesystem::path(entry) / file).lexically_normal().string();
        if (IsExecutableFile(candidate)) {
          found = candidate;
          break;
        }
      } else {
        skipped = true;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (skipped) LoggerFactory::Instance().CreateLogger("drav.Pty.PathLookup").Log(kLogPathEntriesSkipped, file);
  if (!found.empty()) return found;
  return Error::Make(reason::kNotFound, "'" + file + "' not found on PATH");
}

}  // namespace drav

/*
 * Prepares what a pseudo-terminal child is started with: an environment map, the strings made from
 * it, and the absolute path of its program. The map is built first, since the path lookup reads
 * PATH from the environment it is given.
 */
#include "daemon/pty/pty_child_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/git/git_runner.h"
#include "core/logging/log.h"
#include "core/process/process_spawn.h"

namespace drav {

namespace {

constexpr LogMessage kLogPathEntriesSkipped{284880030, LogLevel::kInformation, "LogPathEntriesSkipped",
                                            "Looking up {Program} on PATH skipped its empty and relative entries"};

// Purely textual past the base: "../bin/tool" against "/work/app" gives "/work/bin/tool", with no
// symlink followed. An empty `cwd` means this process's own current directory.
std::string AbsoluteAgainst(const std::string& path, const std::string& cwd) {
  std::filesystem::path base = cwd.empty() ? std::filesystem::current_path() : std::filesystem::path(cwd);
  return (base / path).lexically_normal().string();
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
  // An agent in its own worktree must not run git against another repository.
  remove_all(GitRunner::RemovedEnvironment());
  // Runs after the four terminal settings above, so a caller that lists TERM gets a child without
  // it, unless an override puts it back.
  remove_all(removals);
  for (const auto& [name, value] : overrides) env[name] = value;
  return env;
}

PtyEnvironment BuildChildEnv(const PtyEnvironment& overrides, const std::vector<std::string>& removals, uint16_t cols,
                             uint16_t rows) {
  return BuildChildEnvFrom(InheritedEnvironment(), overrides, removals, cols, rows);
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
  // A slash anywhere rules out the PATH search, so "bin/tool" is taken from `cwd` even when PATH
  // has a program of that name.
  if (file.find('/') != std::string::npos) return AbsoluteAgainst(file, cwd);

  // An absent PATH is passed on as nullopt, which is distinct from one that is present but empty.
  const auto path = environment.find("PATH");
  const std::string path_list =
      ProgramSearchPath(path == environment.end() ? std::nullopt : std::optional<std::string_view>(path->second));
  bool skipped = false;
  std::optional<std::string> found = FindOnSearchPath(file, path_list, &skipped);
  // Logged at most once a lookup, however many entries were skipped, and before the result is
  // looked at, so a failed lookup leaves the hint too.
  if (skipped) LoggerFactory::Instance().CreateLogger("drav.Pty.PathLookup").Log(kLogPathEntriesSkipped, file);
  if (found) return std::move(*found);
  return Error::Make(ErrorReason::kNotFound, "'" + file + "' not found on PATH");
}

}  // namespace drav

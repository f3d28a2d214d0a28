#pragma once

// Starting one child program: never through a shell, in its own process
// group, with an environment built as a value, standard input from
// /dev/null (or a fresh pipe on request) and standard output and error on
// fresh pipes (all three on /dev/null for a detached program). Every
// descriptor of ours is closed in the child, inherited or not.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/system/result.hpp>

#include "core/base/error.h"
#include "core/fs/unique_fd.h"

namespace drav {

struct SpawnRequest {
  // Looked up on the PATH of `environment` (ours when it has none) when it
  // holds no slash.
  std::string file_name;
  // The arguments after the program name, each passed as it is.
  std::vector<std::string> args;
  // "NAME=value" entries: the child's whole environment.
  std::vector<std::string> environment;
  // Empty: our own working directory.
  std::string working_directory;
  // True: standard input is a pipe whose write end is SpawnedChild::stdin_write
  // (for children that speak a line protocol); false: /dev/null.
  bool pipe_stdin = false;
  // True: a program that outlives us (our own successor): standard input,
  // output and error on /dev/null and a session of its own, so that nothing
  // ties it to this process. No pipes are made; SpawnedChild has only a pid.
  bool detached = false;
};

struct SpawnedChild {
  pid_t pid = -1;
  // Open only with SpawnRequest::pipe_stdin.
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

// The error says why the program could not be started: "not_found" for a
// missing program, otherwise "io"; `system` is the system's reason (no such
// file, not executable, ...) unchanged, `subject` the program.
Result<SpawnedChild> SpawnChild(const SpawnRequest& request);

// The PATH the programs we start see and are looked up on, once the user's
// login shell's was captured; until then it is our own. Our environment
// itself is never changed (other threads read it).
void SetChildSearchPath(std::string path);
std::optional<std::string> ChildSearchPath();

// Our environment as the programs we start inherit it: PATH is the child
// search path once one was set.
std::map<std::string, std::string> InheritedEnvironment();

// The PATH a program is looked up on: `environment_path` (the child's own)
// when given, else the child search path, else ours.
std::string ProgramSearchPath(std::optional<std::string_view> environment_path);

// The first executable regular file named `file` in the absolute entries
// of `path_list` (":"-separated); empty and relative entries are passed
// over, and `skipped_entries` (when given) says whether one was.
std::optional<std::string> FindOnSearchPath(std::string_view file, std::string_view path_list,
                                            bool* skipped_entries = nullptr);

// A copy of our inherited environment with `remove` taken out and `overlay`
// set on top.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& overlay,
                                          const std::vector<std::string>& remove = {});

}  // namespace drav

#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drav::testing_support {

struct ChildResult {
  int exit_code = -1;    // exit status, or -1 when killed by a signal
  int term_signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
};

struct ChildOptions {
  // When set, the child's whole environment; otherwise it inherits ours.
  std::optional<std::map<std::string, std::string>> env;
  std::string working_dir;
  std::string stdin_text;
  std::chrono::milliseconds timeout{30000};
};

// Runs a program to completion for a test (no shell), capturing its output.
// A child that outlives `timeout` is killed with SIGKILL.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The current environment as a map, for tests that tweak a copy of it.
std::map<std::string, std::string> CurrentEnvironment();

}  // namespace drav::testing_support

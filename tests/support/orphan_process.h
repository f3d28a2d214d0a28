#pragma once

// Agent processes that outlive their parent, as a crashed daemon leaves
// them: started through `setsid -f`, so they belong to no test process and
// lead their own process group. Each writes its pid to a file; the test
// reads it from there. Killed (by pid, only while its start token still
// matches) when the handle goes.

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/child_run.h"
#include "tests/support/wait_until.h"

namespace drav::testing_support {

class OrphanProcess {
 public:
  // `ignore_term`: the process ignores SIGTERM, so only SIGKILL ends it.
  OrphanProcess(const std::filesystem::path& pid_file, const std::vector<std::pair<std::string, std::string>>& env,
                bool ignore_term = false) {
    std::map<std::string, std::string> environment = CurrentEnvironment();
    for (const auto& [name, value] : env) environment[name] = value;
    const std::string body = std::string("exec </dev/null >/dev/null 2>&1; ") +
                             (ignore_term ? "trap '' TERM; " : "") + "echo $$ > '" + pid_file.string() +
                             ".tmp' && mv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
                             "'; exec sleep 600";
    ChildOptions options;
    options.env = environment;
    const ChildResult started = RunChild({"/usr/bin/setsid", "-f", "/bin/sh", "-c", body}, options);
    EXPECT_EQ(started.exit_code, 0) << started.stderr_text;
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(30)));
    std::ifstream in(pid_file);
    in >> pid_;
    // Wait until the shell became the sleep: its environment and token are
    // then those the test expects. The kernel names the process before it
    // lays out the new environment, so an empty environ is not there yet.
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
          std::string name;
          comm >> name;
          std::ifstream environ("/proc/" + std::to_string(pid_) + "/environ");
          return name == "sleep" && environ.get() != std::ifstream::traits_type::eof();
        },
        std::chrono::seconds(30)));
    token_ = ProcessStartToken::ForPid(pid_).value_or("");
  }
  ~OrphanProcess() { ProcessTree::SignalIfSame(pid_, token_, SIGKILL); }
  OrphanProcess(const OrphanProcess&) = delete;
  OrphanProcess& operator=(const OrphanProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  // Still the same process, and not a zombie.
  bool Running() const { return ProcessStartToken::Matches(pid_, token_) == true; }

 private:
  pid_t pid_ = -1;
  std::string token_;
};

}  // namespace drav::testing_support

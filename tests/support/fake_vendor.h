#pragma once

// Stand-in vendor programs (`claude`, `codex`, `pi`, `opencode`, or others
// by name such as `gh` and `drav`; tests/support/fake_vendor.py):
// installed in a directory, acting out a scenario, recording how they were
// started. And FakeClaudeScript, a stand-in `claude` written as a short shell
// script of the test's own.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/build_paths.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/python_interpreter.h"

namespace drav::testing_support {

// A stand-in `claude` shell script, built line by line:
//   const fs::path bin = FakeClaudeScript().AnswersVersion().Line("echo ready\n").UntilExit().Install(root_ / "bin");
class FakeClaudeScript {
 public:
  // Answers `--version` as Claude Code does, and ends.
  FakeClaudeScript& AnswersVersion() {
    return Line("if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n");
  }
  // Shell text, as it is.
  FakeClaudeScript& Line(std::string_view text) {
    text_ += text;
    return *this;
  }
  // Reads its input until a line holding "/exit" (what the daemon types to
  // end it), then ends.
  FakeClaudeScript& UntilExit() {
    return Line("while IFS= read -r line; do case \"$line\" in */exit*) exit 0;; esac; done\n");
  }
  // Becomes tests/support/claude_transcript_writer.py, writing the Claude
  // fixture `fixture` as the session's transcript under `claude_home` and
  // what it saw to `records`.
  FakeClaudeScript& ExecTranscriptWriter(std::string_view fixture, const std::filesystem::path& claude_home,
                                         const std::filesystem::path& records) {
    return Line("exec '" + PythonInterpreter() + "' '" + DRAV_SOURCE_DIR +
                "/tests/support/claude_transcript_writer.py' '" + DRAV_SOURCE_DIR + "/tests/support/fixtures/claude/" +
                std::string(fixture) + "' '" + claude_home.string() + "' '" + records.string() + "' \"$@\"\n");
  }

  // Writes the script as `path` (its folder made when missing), runnable by
  // its owner only; answers `path`.
  std::filesystem::path WriteAs(const std::filesystem::path& path) const {
    WriteVendorFile(path, "#!/bin/sh\n" + text_, /*executable=*/true);
    return path;
  }
  // Writes the script as `bin`/claude; answers `bin`, for a PATH.
  std::filesystem::path Install(const std::filesystem::path& bin) const {
    WriteAs(bin / "claude");
    return bin;
  }

 private:
  std::string text_;
};

class FakeVendor {
 public:
  // The programs `names` go to `bin`; their records and scenario live in
  // `records`.
  FakeVendor(std::filesystem::path bin, std::filesystem::path records,
             const std::vector<std::string>& names = {"claude", "codex"})
      : records_(std::move(records)) {
    for (const std::string& name : names) {
      WriteVendorFile(bin / name,
                      "#!/bin/sh\nFAKE_VENDOR_NAME='" + name + "' FAKE_VENDOR_DIR='" + records_.string() + "' exec '" +
                          PythonInterpreter() + "' '" + DRAV_SOURCE_DIR + "/tests/support/fake_vendor.py' \"$@\"\n",
                      true);
    }
  }

  void Scenario(const boost::json::object& scenario) const {
    std::ofstream(records_ / "scenario.json", std::ios::trunc) << boost::json::serialize(scenario);
    std::filesystem::remove(records_ / "child.pid");
  }
  std::string Read(const std::string& name) const {
    std::stringstream text;
    text << std::ifstream(records_ / name, std::ios::binary).rdbuf();
    return text.str();
  }
  // The arguments of the last start.
  std::vector<std::string> Argv() const {
    std::vector<std::string> args;
    const std::string bytes = Read("argv.bin");
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(bytes.substr(start, end - start));
    }
    args.push_back(bytes.substr(start));
    return args;
  }
  boost::json::object Environment() const { return boost::json::parse(Read("env.json")).as_object(); }
  bool ChildStarted() const { return std::filesystem::exists(records_ / "child.pid"); }
  int ChildPid() const { return std::stoi(Read("child.pid")); }

 private:
  std::filesystem::path records_;
};

}  // namespace drav::testing_support

#pragma once

// Stand-in `git`, `gh` and `glab` programs (plain sh) first on PATH while the
// object lives: each call's arguments are logged, and a call whose arguments
// (joined by single spaces) match one of the program's sh `case` patterns
// prints that answer and exits with its status; any other call exits 1.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace drav::testing_support {

class FakeCommands {
 public:
  // The programs and their logs live under `dir`.
  explicit FakeCommands(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "bin");
    const char* path = ::getenv("PATH");
    saved_path_ = path == nullptr ? "/usr/bin:/bin" : path;
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  ~FakeCommands() { ::setenv("PATH", saved_path_.c_str(), 1); }
  FakeCommands(const FakeCommands&) = delete;
  FakeCommands& operator=(const FakeCommands&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Adds one answer of `program`; earlier patterns win. `before` is sh run
  // first (a fork, a hang).
  void Answer(const std::string& program, const std::string& pattern, const std::string& output, int status = 0,
              const std::string& before = "") {
    auto& rules = rules_[program];
    const std::filesystem::path out = dir_ / (program + "." + std::to_string(rules.size()) + ".out");
    std::ofstream(out, std::ios::binary | std::ios::trunc) << output;
    rules.push_back("  " + pattern + ") " + before + (before.empty() ? "" : "\n    ") + "cat '" + out.string() +
                    "'; exit " + std::to_string(status) + ";;\n");
    Write(program);
  }
  // A program that answers nothing (every call exits 1) but logs its calls.
  void Silent(const std::string& program) {
    rules_[program];
    Write(program);
  }

  // Each call of `program`, its arguments in order.
  std::vector<std::vector<std::string>> Calls(const std::string& program) const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir_ / (program + ".log"), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      std::string arg;
      for (char c : line) {
        if (c == '\x1f') {
          args.push_back(arg);
          arg.clear();
        } else {
          arg += c;
        }
      }
      calls.push_back(args);
    }
    return calls;
  }
  // The calls as texts, arguments joined by single spaces.
  std::vector<std::string> Lines(const std::string& program) const {
    std::vector<std::string> lines;
    for (const auto& args : Calls(program)) {
      std::string joined;
      for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
      lines.push_back(joined);
    }
    return lines;
  }

 private:
  void Write(const std::string& program) {
    const std::filesystem::path bin = dir_ / "bin" / program;
    std::ostringstream script;
    script << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> '"
           << (dir_ / (program + ".log")).string() << "'\ncase \"$*\" in\n";
    for (const std::string& rule : rules_[program]) script << rule;
    script << "esac\nexit 1\n";
    std::ofstream(bin, std::ios::binary | std::ios::trunc) << script.str();
    ::chmod(bin.c_str(), 0755);
  }

  std::filesystem::path dir_;
  std::string saved_path_;
  std::map<std::string, std::vector<std::string>> rules_;
};

}  // namespace drav::testing_support

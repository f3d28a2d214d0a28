#pragma once

// Stand-in `claude` and `codex` programs (tests/support/fake_vendor.py):
// installed in a directory, acting out a scenario, recording how they were
// started.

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

class FakeVendor {
 public:
  // The programs go to `bin`; their records and scenario live in `records`.
  FakeVendor(std::filesystem::path bin, std::filesystem::path records) : records_(std::move(records)) {
    for (const char* name : {"claude", "codex"}) {
      WriteVendorFile(bin / name,
                      "#!/bin/sh\nFAKE_VENDOR_DIR='" + records_.string() + "' exec '" + PythonInterpreter() + "' '" +
                          DRAV_SOURCE_DIR + "/tests/support/fake_vendor.py' \"$@\"\n",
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

#pragma once

// Where the tests make their scratch folders: under $TMPDIR when it is set,
// as every temporary-file user on the machine expects, else under /tmp. A
// $TMPDIR too long for the sockets the tests make below it (a socket path
// holds at most 107 bytes) gives way to /tmp, and the run says so once.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace drav::testing_support {

// The longest $TMPDIR the tests' socket paths fit under: the deepest socket
// a test makes lies 73 bytes below it (measured: a vendor's folder in a
// test's scratch folder, the daemons directory in it, a daemon's state
// folder and its steering socket), and 107 bytes is all a socket path may
// hold. scripts/test and scripts/test-unprivileged say it before a run.
inline constexpr size_t kLongestScratchParent = 34;
inline constexpr std::string_view kShortScratchParent = "/tmp";

inline std::string ScratchParent() {
  const char* tmpdir = ::getenv("TMPDIR");
  std::string parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : std::string(kShortScratchParent);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.size() <= kLongestScratchParent || ::access(kShortScratchParent.data(), W_OK | X_OK) != 0) {
    return parent;
  }
  static const bool said = [&] {
    ::fprintf(stderr,
              "scratch folders: TMPDIR %s is %zu characters, %zu over the %zu the tests' socket paths leave it; "
              "they go under %s instead\n",
              parent.c_str(), parent.size(), parent.size() - kLongestScratchParent, kLongestScratchParent,
              kShortScratchParent.data());
    return true;
  }();
  (void)said;
  return std::string(kShortScratchParent);
}

// A fresh folder (0700) "<ScratchParent()>/<prefix>XXXXXX"; empty, and a
// test failure, when it cannot be made.
inline std::string MakeScratchDir(std::string_view prefix) {
  std::string pattern = ScratchParent() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed under " << ScratchParent();
    return {};
  }
  return pattern;
}

}  // namespace drav::testing_support

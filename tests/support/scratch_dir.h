#pragma once

// Where the tests make their scratch folders: under $TMPDIR when it is set,
// as every temporary-file user on the machine expects, else under /tmp.

#include <stdlib.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace drav::testing_support {

inline std::string ScratchParent() {
  const char* tmpdir = ::getenv("TMPDIR");
  std::string parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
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

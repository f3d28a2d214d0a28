#pragma once

// A harness registry for tests: over a given program probe and home, with
// no vendor home variables set (the process's own are not read).

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/shared.h"
#include "core/harness/harness_registry.h"

namespace drav::testing_support {

inline Shared<const HarnessRegistry> TestHarnessRegistry(
    std::shared_ptr<const BinaryProbe> binaries = std::make_shared<const BinaryProbe>(std::vector<std::string>{}),
    std::string home = "/nonexistent/home") {
  return MakeShared<const HarnessRegistry>(HarnessRegistry::FromLookup(
      UserHome{std::move(home)}, std::move(binaries), [](std::string_view) { return std::optional<std::string>(); }));
}

// Writes a vendor's file (or a fake vendor program), creating its folders.
inline void WriteVendorFile(const std::filesystem::path& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace drav::testing_support

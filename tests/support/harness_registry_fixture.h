#pragma once

// A harness registry for tests: over a given program probe and home, with
// no vendor home variables set (the process's own are not read).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/harness/harness_registry.h"

namespace drav::testing_support {

inline std::shared_ptr<const HarnessRegistry> TestHarnessRegistry(
    std::shared_ptr<const BinaryProbe> binaries = std::make_shared<const BinaryProbe>(std::vector<std::string>{}),
    std::string home = "/nonexistent/home") {
  return std::make_shared<const HarnessRegistry>(HarnessRegistry::FromLookup(
      UserHome{std::move(home)}, std::move(binaries), [](std::string_view) { return std::optional<std::string>(); }));
}

}  // namespace drav::testing_support

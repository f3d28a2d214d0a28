#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace drav::testing_support {

// A reader of environment variables over a fixed map, for code that takes
// one instead of the process environment.
inline auto EnvironmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace drav::testing_support

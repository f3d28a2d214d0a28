#pragma once

// Reads the variables of an environment: the daemon's own, or a table of
// them (a child's environment, a test's). The daemon's environment no longer
// changes once threads run, so its lookup may be read from any thread.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace drav {

class IEnvironmentLookup {
 public:
  virtual ~IEnvironmentLookup() = default;
  // The variable's value, empty when set to nothing; none when unset.
  virtual std::optional<std::string> Find(std::string_view name) const = 0;
};

// The daemon process's environment.
class ProcessEnvironmentLookup final : public IEnvironmentLookup {
 public:
  std::optional<std::string> Find(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

// A fixed table of variables.
class EnvironmentTable final : public IEnvironmentLookup {
 public:
  explicit EnvironmentTable(std::map<std::string, std::string> variables) : variables_(std::move(variables)) {}
  std::optional<std::string> Find(std::string_view name) const override {
    const auto found = variables_.find(std::string(name));
    if (found == variables_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> variables_;
};

}  // namespace drav

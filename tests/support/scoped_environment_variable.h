#pragma once

// One environment variable set (or, with no value, unset) while the object
// lives, and put back as it was afterwards. Not for tests that run threads
// reading the environment meanwhile.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace drav::testing_support {

class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    Set(value);
  }
  ~ScopedEnvironmentVariable() { Set(previous_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  void Set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace drav::testing_support

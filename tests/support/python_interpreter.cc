#include "tests/support/python_interpreter.h"

#include <cstdlib>

namespace drav::testing_support {

const std::string& PythonInterpreter() {
  // A run as another user (scripts/test-unprivileged) names one that user
  // can start in DRAV_TEST_PYTHON.
  static const std::string interpreter = [] {
    const char* named = std::getenv("DRAV_TEST_PYTHON");
    return std::string(named != nullptr && *named != '\0' ? named : DRAV_PYTHON3);
  }();
  return interpreter;
}

}  // namespace drav::testing_support

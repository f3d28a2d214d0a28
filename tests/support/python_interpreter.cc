#include "tests/support/python_interpreter.h"

namespace drav::testing_support {

const std::string& PythonInterpreter() {
  static const std::string interpreter = DRAV_PYTHON3;
  return interpreter;
}

}  // namespace drav::testing_support

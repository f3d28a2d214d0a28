#pragma once

// The Python interpreter the tests start their scripts with (scripted
// agents, demo clients).

#include <string>

namespace drav::testing_support {

// An absolute path resolved when the build was configured, or "python3" when
// that failed. "python3" looked up on PATH may be a version manager's shim
// (pyenv's runs several shell scripts first: seconds per start on a loaded
// machine), which tests that start the interpreter many times would pay each
// time.
const std::string& PythonInterpreter();

}  // namespace drav::testing_support

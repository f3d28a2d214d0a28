#pragma once

// The completion of a coroutine a test starts with co_spawn and does not
// await: a failure of the coroutine fails the test instead of vanishing.

#include <exception>
#include <string>

#include <gtest/gtest.h>

namespace drav::testing_support {

struct FailTestOnException {
  std::string name;
  void operator()(std::exception_ptr failure) const {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << " failed: " << e.what();
    } catch (...) {
      ADD_FAILURE() << name << " failed";
    }
  }
};

}  // namespace drav::testing_support

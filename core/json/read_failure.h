#pragma once

// The first failure of a read: its message, the byte where it was found,
// and the JSON path to it, collected as the codec unwinds.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace drav::json {

class ReadFailure {
 public:
  bool failed() const { return failed_; }
  // Records a failure found at `at` unless one was recorded before; always
  // false.
  bool At(const char* at, std::string message);
  // "Expected <expected>" at `at`, in input that ends at `end`.
  bool Unexpected(const char* at, const char* end, const char* expected);
  void PrependName(std::string_view name);
  void PrependIndex(size_t index);
  // The failure, its line and byte counted in the input from `begin`; a
  // failure recorded without a place is put at `otherwise`.
  Error Take(const char* begin, const char* otherwise) const;

 private:
  bool failed_ = false;
  std::string message_;
  const char* at_ = nullptr;  // where the failure was found; none before one
  std::vector<std::string> reversed_path_;
};

}  // namespace drav::json

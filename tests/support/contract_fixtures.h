#pragma once

// Hand-written golden fixtures of the wire records
// (tests/support/fixtures/contracts).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "tests/support/build_paths.h"

namespace drav::testing_support {

inline std::string ContractFixture(const std::string& name) {
  std::ifstream in(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/contracts/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline json::Guid GuidOf(std::string_view text) { return json::Guid::Parse(text).value(); }

inline json::DateTimeOffset At(std::string_view text) { return json::DateTimeOffset::Parse(text).value(); }

// Reads the text with the default options and checks that it writes back
// byte for byte; returns the value read.
template <class T>
T ReadsBack(std::string_view text) {
  auto value = json::Read<T>(text);
  EXPECT_TRUE(value) << text << ": " << value.error().message;
  if (!value) return T{};
  EXPECT_EQ(json::Write(*value).value(), text);
  return *value;
}

template <class T>
std::string Written(const T& value) {
  return json::Write(value).value();
}

// Reads the fixture, checks that it reads, and that it writes back byte for
// byte; returns the value read.
template <class T>
T ReadsAndWritesBack(const std::string& name, const json::Options& options) {
  const std::string text = ContractFixture(name);
  EXPECT_FALSE(text.empty()) << name;
  auto value = json::Read<T>(text, options);
  EXPECT_TRUE(value) << name << ": " << value.error().message;
  if (!value) return T{};
  EXPECT_EQ(json::Write(*value, options).value(), text) << name;
  return *value;
}

}  // namespace drav::testing_support

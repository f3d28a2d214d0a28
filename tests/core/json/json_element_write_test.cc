// A raw element written into compact output, string by string, gives the
// bytes of the token-by-token replay under both escapings.

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/json/writer.h"

namespace drav::json_test {
namespace {

namespace json = drav::json;

std::string ByElement(const json::JsonElement& element, const json::Options& options) {
  json::Writer writer(options);
  writer.BeginArray();
  writer.Element(element);
  writer.Element(element);
  writer.EndArray();
  return writer.ok() ? std::string(writer.text()) : "failed: " + writer.error();
}

std::string ByTokens(const json::JsonElement& element, const json::Options& options) {
  json::Writer writer(options);
  writer.BeginArray();
  writer.JsonText(element.text());
  writer.JsonText(element.text());
  writer.EndArray();
  return writer.ok() ? std::string(writer.text()) : "failed: " + writer.error();
}

TEST(JsonElementWriteTest, CompactElementsMatchTheTokenReplay) {
  std::mt19937 random(48);
  const std::string pieces[] = {"a", "plain text ", "\\\"", "\\\\", "\\n", "\\u0001", "\\u007f", "<&>'+`",
                                "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "[{]}:,", "0123456789",
                                // Longer than a scanned block, so that escapes fall across blocks.
                                "a run of plain text longer than a block "};
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  auto string = [&] {
    std::string s = "\"";
    for (int n = pick(6); n > 0; --n) s += pieces[pick(static_cast<int>(std::size(pieces)))];
    return s + "\"";
  };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 3 ? pick(3) : pick(5)) {
      case 0: return string();
      case 1: return std::vector<std::string>{"0", "-12.50e+3", "true", "false", "null", "1.0"}[pick(6)];
      case 2: return string();
      case 3: {
        std::string s = "[ ";
        for (int n = pick(4); n > 0; --n) s += value(depth + 1) + (n > 1 ? " , " : "");
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (int n = pick(4); n > 0; --n) s += string() + " : " + value(depth + 1) + (n > 1 ? "," : "");
        return s + "}";
      }
    }
  };
  for (int round = 0; round < 500; ++round) {
    const std::string text = value(0);
    auto element = json::ParseElement(text);
    ASSERT_TRUE(element) << text;
    for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
      ASSERT_EQ(ByElement(*element, options), ByTokens(*element, options)) << text;
    }
  }
}

TEST(JsonElementWriteTest, AnElementThatWouldNestTooDeepFails) {
  auto element = json::ParseElement(std::string(40, '[') + std::string(40, ']'));
  ASSERT_TRUE(element);
  json::Writer writer(json::ContextOptions());
  for (int i = 0; i < 30; ++i) writer.BeginArray();
  writer.Element(*element);
  EXPECT_FALSE(writer.ok());
}

}  // namespace
}  // namespace drav::json_test

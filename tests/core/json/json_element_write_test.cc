// A raw element written into compact output, string by string, gives the
// bytes of the token-by-token replay under both escapings.

#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/json/reader.h"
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

// Random JSON values of strings drawn from escapes, characters that either
// escaping changes, text outside ASCII and plain runs, with up to
// `max_pieces` pieces per string.
class RandomJson {
 public:
  RandomJson(uint32_t seed, int max_pieces) : random_(seed), max_pieces_(max_pieces) {}

  std::string Value(int depth) {
    switch (depth > 3 ? Pick(3) : Pick(5)) {
      case 0: return String();
      case 1: return std::vector<std::string>{"0", "-12.50e+3", "true", "false", "null", "1.0"}[Pick(6)];
      case 2: return String();
      case 3: {
        std::string s = "[ ";
        for (int n = Pick(4); n > 0; --n) s += Value(depth + 1) + (n > 1 ? " , " : "");
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (int n = Pick(4); n > 0; --n) s += String() + " : " + Value(depth + 1) + (n > 1 ? "," : "");
        return s + "}";
      }
    }
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string String() {
    static const std::string kPieces[] = {
        "a", "plain text ", "\\\"", "\\\\", "\\n", "\\u0001", "\\u007f", "<&>'+`", "\xC3\xA9", "\xE2\x80\x94",
        "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "[{]}:,", "0123456789",
        // Longer than a scanned block, so that escapes fall across blocks.
        "a run of plain text longer than a block "};
    std::string s = "\"";
    for (int n = Pick(max_pieces_ + 1); n > 0; --n) s += kPieces[Pick(static_cast<int>(std::size(kPieces)))];
    return s + "\"";
  }

  std::mt19937 random_;
  int max_pieces_;
};

TEST(JsonElementWriteTest, CompactElementsMatchTheTokenReplay) {
  // Short strings, and strings of many windows whose escapes and
  // characters fall on every block and window edge.
  for (const int max_pieces : {5, 60}) {
    RandomJson random(48, max_pieces);
    for (int round = 0; round < 500; ++round) {
      const std::string text = random.Value(0);
      auto element = json::ParseElement(text);
      ASSERT_TRUE(element) << text;
      for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
        ASSERT_EQ(ByElement(*element, options), ByTokens(*element, options)) << text;
      }
    }
  }
}

// A caller's buffer reserved for the whole output keeps it: the room each
// step asks for stays within the reserve, and the bytes are those a writer
// of its own makes.
TEST(JsonElementWriteTest, AReservedBufferKeepsTheOutputInPlace) {
  const auto write = [](json::Writer& writer) {
    writer.BeginArray();
    for (int i = 0; i < 220; ++i) writer.String(std::string(300, 'x') + "\xC3\xA9" + std::to_string(i));
    writer.EndArray();
  };
  std::string buffer;
  buffer.reserve(96 * 1024);
  const char* const reserved = buffer.data();
  json::Writer writer(json::ContextOptions(), buffer);
  write(writer);
  writer.TrimToText();
  json::Writer own(json::ContextOptions());
  write(own);
  EXPECT_GT(buffer.size(), 64u * 1024);
  EXPECT_EQ(buffer, own.text());
  EXPECT_EQ(buffer.data(), reserved);
}

// A caller's buffer that the output outgrows keeps every byte written
// before the growth, wherever the output stands against the buffer's
// capacity when a step asks for more, under both escapings; and a string
// of many slices whose every byte escapes (six output bytes each) is
// written whole.
TEST(JsonElementWriteTest, AnOutgrownBufferKeepsTheOutputExactly) {
  struct Case {
    size_t reserve;
    size_t prefix;
    size_t escaped;
  };
  // Prefixes around the reserve's end, and escaped strings from a few bytes
  // to several slices of the escaper.
  std::vector<Case> cases;
  for (const size_t reserve : {size_t{0}, size_t{40}, size_t{600}}) {
    for (const size_t offset : {size_t{0}, size_t{1}, size_t{2}, size_t{8}}) {
      for (const size_t escaped : {size_t{3}, size_t{70}, size_t{5000}}) {
        if (reserve >= offset + 4) cases.push_back({reserve, reserve - offset - 4, escaped});
        cases.push_back({reserve, reserve + offset, escaped});
      }
    }
  }
  cases.push_back({0, 0, size_t{3} << 20});
  for (const json::Escaping escaping : {json::Escaping::kConservative, json::Escaping::kRelaxed}) {
    json::Options options = json::ContextOptions();
    options.escaping = escaping;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "reserve " << c.reserve << ", prefix " << c.prefix << ", escaped "
                                        << c.escaped << ", relaxed " << (escaping == json::Escaping::kRelaxed));
      // The escaped string is newlines and a control byte, which both
      // escapings write alike.
      std::string text;
      std::string expected = "[\"" + std::string(c.prefix, 'p') + "\",\"";
      for (size_t i = 0; i < c.escaped; ++i) {
        text += i % 2 == 0 ? '\n' : '\x01';
        expected += i % 2 == 0 ? "\\n" : "\\u0001";
      }
      expected += "\"]";
      std::string buffer;
      buffer.reserve(c.reserve);
      json::Writer writer(options, buffer);
      writer.BeginArray();
      writer.String(std::string(c.prefix, 'p'));
      writer.String(text);
      writer.EndArray();
      ASSERT_TRUE(writer.ok()) << writer.error();
      writer.TrimToText();
      EXPECT_TRUE(buffer == expected) << "lengths " << buffer.size() << " and " << expected.size();
    }
  }
}

TEST(JsonElementWriteTest, MinimalStringsReadBackAsTheirTextInCanonicalForm) {
  // Every length up to a few windows, so that each stop falls on every
  // offset of the block and window scans and of the short tail.
  const std::string pattern = std::string("ab\"c\\d\x01") + "e\x1f" + "f\ng<&>" + std::string(23, 'h');
  for (size_t length = 0; length <= 300; ++length) {
    std::string text;
    while (text.size() < length) text += pattern.substr(length % pattern.size());
    text.resize(length);
    std::string out = "[";
    json::AppendMinimalString(out, text);
    out += "]";
    SCOPED_TRACE(length);
    json::Reader reader(out, json::ContextOptions());
    ASSERT_TRUE(reader.Read() && reader.Read()) << out;
    ASSERT_EQ(reader.token(), json::Token::kString);
    EXPECT_EQ(reader.Text(), text);
    auto element = json::ParseElement(out);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->text(), out);
  }
}

// The element of a value as a writer with `options` wrote it.
json::JsonElement WrittenElement(const json::JsonElement& value, const json::Options& options) {
  json::Writer writer(options);
  writer.Element(value);
  return json::JsonElement::FromWrittenText(std::string(writer.text()), options.escaping, writer.deepest());
}

TEST(JsonElementWriteTest, WrittenElementsAreCopiedForTheirEscapingAndReplayedForTheOther) {
  RandomJson random(48, 60);
  for (int round = 0; round < 300; ++round) {
    const std::string text = random.Value(0);
    auto canonical = json::ParseElement(text);
    ASSERT_TRUE(canonical) << text;
    for (const json::Options& made_for : {json::ContextOptions(), json::HubOptions()}) {
      const json::JsonElement written = WrittenElement(*canonical, made_for);
      EXPECT_EQ(written, *canonical) << text;
      EXPECT_EQ(written.kind(), canonical->kind());
      for (const json::Options& options : {json::ContextOptions(), json::HubOptions(), json::IndentedOptions()}) {
        ASSERT_EQ(ByElement(written, options), ByElement(*canonical, options)) << text;
      }
    }
  }
  // Texts of two forms that differ compare by value.
  auto accented = json::ParseElement("[\"caf\u00e9\"]");
  auto other = json::ParseElement("[\"cafe\"]");
  ASSERT_TRUE(accented && other);
  EXPECT_EQ(WrittenElement(*accented, json::ContextOptions()), *accented);
  EXPECT_EQ(WrittenElement(*accented, json::ContextOptions()), WrittenElement(*accented, json::HubOptions()));
  EXPECT_NE(WrittenElement(*accented, json::ContextOptions()).text(), accented->text());
  EXPECT_FALSE(WrittenElement(*accented, json::ContextOptions()) == *other);
}

TEST(JsonElementWriteTest, AWrittenElementKeepsTheNestingLimit) {
  constexpr int kLimit = json::kMaxDepth;
  for (const auto& [inner, outer, fits] : std::vector<std::tuple<int, int, bool>>{{kLimit - 30, 30, true},
                                                                                  {kLimit - 29, 30, false},
                                                                                  {kLimit, 0, true},
                                                                                  {1, kLimit - 1, true},
                                                                                  {1, kLimit, false}}) {
    SCOPED_TRACE(::testing::Message() << inner << " in " << outer);
    auto value = json::ParseElement(std::string(inner, '[') + std::string(inner, ']'));
    ASSERT_TRUE(value);
    const json::JsonElement written = WrittenElement(*value, json::ContextOptions());
    EXPECT_EQ(written.depth(), inner);
    json::Writer writer(json::ContextOptions());
    for (int i = 0; i < outer; ++i) writer.BeginArray();
    writer.Element(written);
    EXPECT_EQ(writer.ok(), fits) << writer.error();
  }
}

// A container with nothing to escape is copied as it stands, and its depth
// counts the brackets outside its strings only, wherever its strings and
// brackets fall in the scan's blocks.
TEST(JsonElementWriteTest, APlainContainersDepthCountsOnlyTheBracketsOutsideItsStrings) {
  const std::vector<std::pair<std::string, int>> parts = {
      {R"("[[{")", 0}, {R"(["]]]",["{"]])", 2}, {R"({"a]":[["}",{"b":"{["}]]})", 4}, {R"([[],[[]],"]"])", 3}};
  for (size_t pad = 0; pad < 40; ++pad) {
    for (const auto& [part, depth] : parts) {
      const std::string text = "[\"" + std::string(pad, 'x') + "\"," + part + "]";
      auto element = json::ParseElement(text);
      ASSERT_TRUE(element) << text;
      ASSERT_EQ(element->text(), text);
      for (const json::Options& options : {json::ContextOptions(), json::HubOptions()}) {
        SCOPED_TRACE(::testing::Message() << pad << " " << part);
        json::Writer writer(options);
        writer.BeginArray();
        writer.Element(*element);
        writer.EndArray();
        ASSERT_TRUE(writer.ok());
        EXPECT_EQ(writer.text(), "[" + text + "]");
        EXPECT_EQ(writer.deepest(), depth + 2);
      }
    }
  }
}

TEST(JsonElementWriteTest, AnElementThatWouldNestTooDeepFails) {
  auto element = json::ParseElement(std::string(json::kMaxDepth - 20, '[') + std::string(json::kMaxDepth - 20, ']'));
  ASSERT_TRUE(element);
  json::Writer writer(json::ContextOptions());
  for (int i = 0; i < 30; ++i) writer.BeginArray();
  writer.Element(*element);
  EXPECT_FALSE(writer.ok());
}

}  // namespace
}  // namespace drav::json_test

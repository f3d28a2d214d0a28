#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json/boost_dom.h"
#include "core/json/json.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace drav::json {
namespace {

// The tokens of `input` as letters (c comment, n name, s string, 1 number,
// {}[] containers), or "!" and the failure after the last one read.
std::string Tokens(std::string_view input, const Options& options) {
  Reader reader(input, options);
  std::string out;
  bool done = false;
  while (!done || !reader.AtEnd()) {
    if (!reader.Read()) return out + "!";
    switch (reader.token()) {
      case Token::kComment: out += 'c'; break;
      case Token::kPropertyName: out += 'n'; break;
      case Token::kString: out += 's'; break;
      case Token::kNumber: out += '1'; break;
      case Token::kBeginObject: out += '{'; break;
      case Token::kEndObject: out += '}'; break;
      case Token::kBeginArray: out += '['; break;
      case Token::kEndArray: out += ']'; break;
      default: out += '?'; break;
    }
    const Token t = reader.token();
    done = done || (reader.depth() == 0 && t != Token::kBeginObject && t != Token::kBeginArray &&
           t != Token::kPropertyName && t != Token::kComment);
  }
  return out;
}

TEST(JsonReaderOptionsTest, CommentsAsTokensWhereverWhiteSpaceMayStand) {
  Options options;
  options.comments_as_tokens = true;
  const struct {
    const char* input;
    const char* tokens;
  } cases[] = {
      {"/*a*/ {\"k\" /*b*/ : /*c*/ 1 /*d*/, /*e*/ \"s\": [2, // f\n 3]} // g", "c{ncc1ccn[1c1]}c"},
      {"1 /* open", "1!"},
      {"// only a comment", "c!"},
      {"[1, /*x*/ ]", "[1c!"},
      {"[1] / 2", "[1]!"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.input, options), c.tokens) << c.input;
  // Without the option a comment is still an error.
  EXPECT_EQ(Tokens("[1 /*x*/]", Options{}), "[1!");
}

TEST(JsonReaderOptionsTest, DepthLimitComesFromTheOptions) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(Tokens(deep, Options{}).back(), '!');
  Options options;
  options.max_depth = 200;
  EXPECT_EQ(Tokens(deep, options), std::string(200, '[') + std::string(200, ']'));
  options.max_depth = 199;
  EXPECT_EQ(Tokens(deep, options).back(), '!');

  // Objects and arrays alternate past 64 levels: each end must be matched
  // against the kind of its own level.
  std::string mixed;
  for (int i = 0; i < 150; ++i) mixed += i % 3 == 0 ? "{\"k\":" : "[";
  mixed += "1";
  for (int i = 149; i >= 0; --i) mixed += i % 3 == 0 ? "}" : "]";
  options.max_depth = 150;
  EXPECT_NE(Tokens(mixed, options).back(), '!');

  Writer writer(options);
  for (int i = 0; i < 150; ++i) writer.BeginArray();
  EXPECT_TRUE(writer.ok());
  writer.BeginArray();
  EXPECT_FALSE(writer.ok());
}

// A taken text keeps what was read, whether it was unescaped into the
// reader's scratch or a caller's or read in place, and the strings read
// after it (into a new scratch) are whole.
TEST(JsonReaderOptionsTest, TakenTextsAreWholeAndReadingGoesOn) {
  std::string listing;
  while (listing.size() < 600) listing += "drwxr-xr-x src/\\n";
  const std::string input = "[\"a\\nb\",\"plain\",\"" + listing + "\",\"c\\td\",\"\\u00e9\",\"\"]";
  const std::vector<std::string> expected = *Read<std::vector<std::string>>(input);
  ASSERT_EQ(expected.size(), 6u);
  for (const bool pooled : {false, true}) {
    std::string pool;
    Reader own(input, ContextOptions());
    Reader with_pool(input, ContextOptions(), pool);
    Reader& reader = pooled ? with_pool : own;
    ASSERT_TRUE(reader.Read());
    std::vector<std::string> taken;
    while (reader.Read() && reader.token() == Token::kString) reader.TakeTextTo(taken.emplace_back());
    EXPECT_EQ(reader.token(), Token::kEndArray);
    EXPECT_EQ(taken, expected) << (pooled ? "pooled" : "own");
  }
}

// Vendors' text reads a lone surrogate escape as U+FFFD, in a value and in a
// name, on every path of the string reader (short, long, dense in escapes),
// and so does Boost.JSON's DOM over vendors' text; the context's options
// keep refusing it. The reader tells which strings held one.
TEST(JsonReaderOptionsTest, VendorTextReadsALoneSurrogateEscapeAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";
  std::string dense_escaped, dense_read;
  for (int i = 0; i < 40; ++i) {
    dense_escaped += R"(\u00e9\ud83d)";
    dense_read += "\xC3\xA9" + fffd;
  }
  const std::string run(100, 'a');
  const struct {
    std::string name;
    std::string content;  // between the quotes
    std::string read;
    bool lone;
  } cases[] = {
      {"high at the end", R"(cut \ud83d)", "cut " + fffd, true},
      {"high before text", R"(\ud83d cut)", fffd + " cut", true},
      {"low alone", R"(\ude00x)", fffd + "x", true},
      {"high before an escape that is no low half", R"(\ud83d\u0041)", fffd + "A", true},
      {"high before a pair", R"(\ud83d\ud83d\ude00)", fffd + grin, true},
      {"high before a long run", R"(\ud83d)" + run, fffd + run, true},
      {"low after a long run", run + R"(\udfff)", run + fffd, true},
      {"dense in escapes", dense_escaped, dense_read, true},
      {"a pair", R"(\ud83d\ude00)", grin, false},
      {"an escaped backslash", R"(\\ud83d)", R"(\ud83d)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = "\"" + c.content + "\"";
    Result<std::string> read = Read<std::string>(value, VendorInputOptions());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.read);
    EXPECT_EQ(static_cast<bool>(Read<std::string>(value, ContextOptions())), !c.lone);
    EXPECT_EQ(FindLoneSurrogateEscape(value) != std::string_view::npos, c.lone);

    // A raw element keeps what was read; its text reads again strictly.
    const std::string object = "{" + value + ":" + value + "}";
    Result<JsonElement> element = ParseElement(object, VendorInputOptions());
    ASSERT_TRUE(element) << element.error().message;
    Reader again(element->text(), ContextOptions());
    ASSERT_TRUE(again.Read() && again.Read());
    EXPECT_EQ(again.Text(), c.read);

    Reader reader(object, VendorInputOptions());
    ASSERT_TRUE(reader.Read() && reader.Read());
    EXPECT_EQ(reader.token(), Token::kPropertyName);
    EXPECT_EQ(reader.Text(), c.read);
    EXPECT_EQ(reader.ReadLoneSurrogate(), c.lone);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.Text(), c.read);
    EXPECT_EQ(reader.ReadLoneSurrogate(), c.lone);

    const std::optional<boost::json::value> dom = ParseBoostDom(object, BoostDomOptions{});
    ASSERT_TRUE(dom && dom->is_object());
    const boost::json::object& members = dom->get_object();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(std::string(members.begin()->key()), c.read);
    EXPECT_EQ(std::string(members.begin()->value().as_string()), c.read);
  }
  // Strict readers never report one.
  Reader strict(R"("\ud83d\ude00")", ContextOptions());
  ASSERT_TRUE(strict.Read());
  EXPECT_FALSE(strict.ReadLoneSurrogate());
}

}  // namespace
}  // namespace drav::json

// The document tape: the reader's grammar failures as a document reports
// them (the same message and place as an element's parse), and documents
// moved, reassigned and dropped while their nodes are used.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "transcripts/json_element_extensions.h"

namespace drav {
namespace {

using X = JsonElementExtensions;

std::string Repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

TEST(JsonDocumentTest, GrammarFailuresNameTheFaultAndItsByte) {
  struct Case {
    std::string text;
    std::string message;  // up to " Path: "
    int byte;
  };
  constexpr int kDepth = json::kMaxDepth;
  const std::string kTooDeep =
      "The maximum configured depth of " + std::to_string(kDepth) + " has been exceeded. Cannot read next JSON ";
  const std::vector<Case> cases = {
      {"", "The input does not contain any JSON tokens. Expected the input to start with a valid JSON token.", 0},
      {"  x", "'x' is an invalid start of a value.", 2},
      {R"({"a":})", "'}' is an invalid start of a value.", 5},
      {"[1,]", "The JSON input has a trailing comma, which is not allowed.", 3},
      {R"({"a" 1})", "'1' is invalid here. Expected ':' after a property name.", 5},
      {R"({"a":1 "b":2})", R"('"' is invalid here. Expected ',' or '}'.)", 7},
      {"[1 2]", "'2' is invalid here. Expected ',' or ']'.", 3},
      {"{1:2}", "'1' is invalid here. Expected a property name or '}'.", 1},
      {R"({"a":1,2})", "'2' is invalid here. Expected a property name.", 7},
      {"-x", "Expected a digit in a number.", 1},
      {"[01]", "Invalid number: leading zeros are not allowed.", 2},
      {"[tru]", "'t' is an invalid JSON literal. Expected the literal 'true'.", 1},
      {R"({"a":1}})", "'}' is invalid here. Expected the end of data after a single JSON value.", 7},
      {R"(["a)", "Expected end of string, but the input ended.", 3},
      {"[\"a\x01\"]", "A control character must be escaped within a JSON string.", 3},
      {R"(["a\q"])", "'q' is not a valid escapable character within a JSON string.", 3},
      {Repeated("[", kDepth + 1), kTooDeep + "array.", kDepth},
      {Repeated(R"({"a":)", kDepth + 1), kTooDeep + "object.", 5 * kDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string at = " | BytePositionInLine: " + std::to_string(c.byte) + ".";
    auto document = JsonDocument::View(c.text);
    ASSERT_FALSE(document);
    const std::string& message = document.error().message;
    EXPECT_EQ(message.substr(0, message.find(" Path: ")), c.message);
    EXPECT_TRUE(message.ends_with(at)) << message;
    // The element parse reads with Reader::Read, the document with the
    // inlined dispatch: the two report alike.
    auto element = json::ParseElement(c.text);
    ASSERT_FALSE(element);
    EXPECT_EQ(element.error().message, message);
  }
}

TEST(JsonDocumentTest, NodesFollowTheDocumentThroughMovesAndReassignment) {
  // Documents dropped and made again reuse the thread's kept tapes: each
  // must read as its own text, whatever tape it was given.
  std::vector<JsonDocument> documents;
  for (int i = 0; i < 12; ++i) {
    auto document = JsonDocument::Parse(R"({"n":)" + std::to_string(i) + R"(,"s":"v\n)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(document);
    documents.push_back(std::move(*document));
  }
  documents.erase(documents.begin() + 2, documents.begin() + 9);
  for (int i = 0; i < 6; ++i) {
    auto document = JsonDocument::Parse(R"({"n":)" + std::to_string(100 + i) + "}");
    ASSERT_TRUE(document);
    documents.push_back(std::move(*document));
  }
  const std::vector<int64_t> expected = {0, 1, 9, 10, 11, 100, 101, 102, 103, 104, 105};
  ASSERT_EQ(documents.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(X::Num(JsonMembers(documents[i]), "n"), expected[i]);
  }
  EXPECT_EQ(X::Str(JsonMembers(documents[2]), "s"), "v\n9");

  // A node taken before a move stays valid in the document it moved to.
  JsonDocument first = std::move(documents[0]);
  const JsonNode root = first.Root();
  JsonDocument second = std::move(first);
  EXPECT_EQ(X::Num(root, "n"), 0);
  // Assigning over a live document drops its tape; assigning a document to
  // itself keeps it.
  second = std::move(documents[1]);
  EXPECT_EQ(X::Num(JsonMembers(second), "n"), 1);
  JsonDocument& same = second;
  second = std::move(same);
  EXPECT_EQ(X::Num(JsonMembers(second), "n"), 1);
  EXPECT_EQ(X::Str(JsonMembers(documents[2]), "s"), "v\n9");
}

}  // namespace
}  // namespace drav

/*
 * Reads small YAML documents with the approvals parser and compares the tree, rendered as one line
 * of text, or the error message. Render walks the tree by recursion and Read joins both outcomes
 * into one string, so accepted and refused input share the same kind of table. Further tests bound
 * the nesting depth and cut a realistic document at every byte. The accepted and refused rows
 * together describe the subset of YAML the parser takes, so a change to the parser will usually
 * need a row here.
 */
#include "core/policy/approvals_yaml.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

// A compact rendering of a tree: plain scalars as they are, quoted ones in
// <>, sequences in [], mappings in {}.
std::string Render(const YamlNode& node);

// Entries are rendered in stored order, so the expected texts also pin that the parser keeps the
// order of the document. Example: "a: b" followed by a nested "d: e" under c gives {a: b, c: {d:
// e}}.
std::string Render(const YamlMapping& mapping) {
  std::string out = "{";
  for (size_t i = 0; i < mapping.entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += mapping.entries[i].key + ": " + Render(mapping.entries[i].node);
  }
  return out + "}";
}

std::string Render(const YamlNode& node) {
  // The angle brackets make quoting visible: a quoted 'x' and a plain x hold the same value but
  // must stay distinguishable.
  if (const YamlScalar* scalar = node.AsScalar()) return scalar->quoted ? "<" + scalar->value + ">" : scalar->value;
  if (const YamlMapping* mapping = node.AsMapping()) return Render(*mapping);
  std::string out = "[";
  // The pointer is used unchecked because scalars and mappings have returned above, leaving a
  // sequence as the remaining kind of node.
  const YamlSequence& sequence = *node.AsSequence();
  for (size_t i = 0; i < sequence.items.size(); ++i) {
    if (i > 0) out += ", ";
    out += Render(sequence.items[i]);
  }
  return out + "]";
}

// The rendering, or the error message.
std::string Read(std::string_view text) {
  // A refusal gives its message in place of a tree, so a row that expects one outcome and gets the
  // other fails with readable text.
  Result<YamlMapping> root = ApprovalsYaml::Parse(text);
  return root ? Render(*root) : root.error().message;
}

struct Case {
  std::string_view text;
  std::string_view expected;
};

TEST(ApprovalsYamlTest, AcceptedDocuments) {
  // A "#" starts a comment only after a space and outside quotes. Scalars are not typed: true, 1
  // and null stay text. Inside braces "a:b" is a pair, while a colon within a plain block value,
  // as in a URL, belongs to the value. A literal block "|" ends with one line feed and "|-" with
  // none, whatever blank lines follow; inside it "#" and trailing blanks are content. Keys that
  // differ in case are different keys.
  const Case cases[] = {
      {"", "{}"},
      {"\n\n   \n", "{}"},
      {"# only\n  # comments\n", "{}"},
      {"a: b\nc:\n  d: e\n", "{a: b, c: {d: e}}"},
      {"a: b\r\nc:\r\n  - x\r\n  - y\r\n", "{a: b, c: [x, y]}"},
      {"  a: 1\n  b: 2", "{a: 1, b: 2}"},
      {"a: b # c", "{a: b}"},
      {"a: b#c", "{a: b#c}"},
      {"a: 'b # c'", "{a: <b # c>}"},
      {"a: it's # c", "{a: it's}"},
      {"a: x\tb", "{a: x\tb}"},
      {"---x: 1", "{---x: 1}"},
      {"Key: 1\nkey: 2", "{Key: 1, key: 2}"},
      {"v: true\nn: 1\nz: null", "{v: true, n: 1, z: null}"},
      {"k: a, b", "{k: a, b}"},
      {"k: 'it''s'", "{k: <it's>}"},
      {"k: \"a\\\"b\\\\c\\nd\\te\"", "{k: <a\"b\\c\nd\te>}"},
      {"k: [a, [b, {c: d}], 'e,f']", "{k: [a, [b, {c: d}], <e,f>]}"},
      {"k: {a:b}", "{k: {a: b}}"},
      {"k: []\nm: {}", "{k: [], m: {}}"},
      {"rules:\n  - match:\n        kind: shell\n    outcome: allow\n",
       "{rules: [{match: {kind: shell}, outcome: allow}]}"},
      {"rules:\n  -   a: 1\n    b: 2\n  - x\n", "{rules: [{a: 1, b: 2}, x]}"},
      {"k: |\n  one\n\n  two\n\n", "{k: one\n\ntwo\n}"},
      {"k: |-\n  one\n\n  two\n\n", "{k: one\n\ntwo}"},
      {"k: |\n  deep\n    # kept\nn: 1", "{k: deep\n  # kept\n, n: 1}"},
      {"k: |\n  a  \n  b\t\n", "{k: a  \nb\t\n}"},
      {"s:\n  - k: |\n      x\n    m: y\n", "{s: [{k: x\n, m: y}]}"},
      {"k: http://host:80/x", "{k: http://host:80/x}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.expected) << c.text;
}

TEST(ApprovalsYamlTest, RefusalsNameTheLine) {
  const Case cases[] = {
      {"a: 1\n  \tb: 2", "line 2: tab in indentation"},
      {"a: 1\n\t# comment", "line 2: tab in indentation"},
      {"k: |\n  x\n  \ty\n", "line 3: tab in indentation"},
      {"a: 1\n--- # next", "line 2: multi-document YAML is not supported"},
      {"a: 1\n...", "line 2: multi-document YAML is not supported"},
      {"a: 'x", "line 1: unterminated quoted scalar"},
      {"a: 1\nb: \"x", "line 2: unterminated quoted scalar"},
      {"key:value", "line 1: expected 'key:'"},
      {"'k': v", "line 1: expected 'key:'"},
      {"a.b: v", "line 1: expected 'key:'"},
      {"{a: 1}", "line 1: expected 'key:'"},
      {"a: 1\nb: 2\na: 3", "line 3: duplicate key 'a'"},
      {"k: {a: 1, a: 2}", "line 1: duplicate key 'a'"},
      {"- x", "line 1: expected a mapping"},
      {"a: 1\n  b: 2", "line 2: content outside the root mapping"},
      {"a: 1\n- x", "line 2: content outside the root mapping"},
      {"k: |\n  a\n# c\n  b", "line 4: content outside the root mapping"},
      {"a: 1\nb:", "line 2: missing value"},
      {"rules:\n- x", "line 1: missing value"},
      {"k: [a, ]", "line 1: missing value"},
      {"k: [", "line 1: missing value"},
      {"k: 'a' b", "line 1: trailing content after value"},
      {"k: [a] b", "line 1: trailing content after value"},
      {"k:\n  -\n    x: 1", "line 2: empty sequence item"},
      {"k:\n  - [a] b", "line 2: trailing content after sequence item"},
      {"k: |\n\nn: 1", "line 1: empty literal block"},
      {"k: |", "line 1: empty literal block"},
      {"a:\n  k: |\n      x\n     y\n", "line 4: line is less indented than the literal block"},
      {"k: [a", "line 1: unterminated flow sequence"},
      {"k: [a b", "line 1: unterminated flow sequence"},
      {"k: {a : b}", "line 1: expected 'key:' in flow mapping"},
      {"k: {'a': b}", "line 1: expected 'key:' in flow mapping"},
      {"k: {a: b", "line 1: unterminated flow mapping"},
      {"k: [a, 'b]", "line 1: unterminated quoted scalar"},
      {"k: \"a\\qb\"", "line 1: unsupported escape '\\q'"},
      {"k: \"a\\é\"", "line 1: unsupported escape '\\é'"},
      {"k: -", "line 1: ambiguous '-' at the start of a plain scalar"},
      {"k: - x", "line 1: ambiguous '-' at the start of a plain scalar"},
      {"k: :x", "line 1: ambiguous ':' at the start of a plain scalar"},
      {"k: >", "line 1: unsupported YAML construct at '>'"},
      {"k: |+", "line 1: unsupported YAML construct at '|'"},
      {"k: &a x", "line 1: unsupported YAML construct at '&'"},
      {"k: *a", "line 1: unsupported YAML construct at '*'"},
      {"k: !t x", "line 1: unsupported YAML construct at '!'"},
      {"k: [%x]", "line 1: unsupported YAML construct at '%'"},
      {"? k", "line 1: expected 'key:'"},
      {"k: ? x", "line 1: unsupported YAML construct at '?'"},
      {"a: 1\nk: [@x]", "line 2: unsupported YAML construct at '@'"},
  };
  // The rows compare whole messages, so rewording an error in the parser breaks them.
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.expected) << c.text;
}

TEST(ApprovalsYamlTest, ErrorCarriesTheLineNumber) {
  Result<YamlMapping> root = ApprovalsYaml::Parse("a: 1\nb: 2\n\nc: 'x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().code, "invalid");
  EXPECT_EQ(root.error().subject, "4");
}

// Builds levels + 1 keys, each two spaces deeper than the last, with a leaf mapping under them.
// Nested(1) gives k0, then k1 indented by 2, then "leaf: x" indented by 4.
std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i <= levels; ++i) text += std::string(static_cast<size_t>(i) * 2, ' ') + "k" + std::to_string(i) + ":\n";
  text += std::string(static_cast<size_t>(levels + 1) * 2, ' ') + "leaf: x\n";
  return text;
}

TEST(ApprovalsYamlTest, NestingIsBounded) {
  // The root is level 0; the leaf mapping sits `levels + 1` below it.
  EXPECT_TRUE(ApprovalsYaml::Parse(Nested(63)));
  const Result<YamlMapping> deep = ApprovalsYaml::Parse(Nested(64));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "line 66: block nesting exceeds the supported depth");

  // flow(2) gives "k: [[x]]". Thirty-two brackets are the most accepted, counted apart from the
  // block levels.
  const auto flow = [](int depth) { return "k: " + std::string(depth, '[') + "x" + std::string(depth, ']'); };
  EXPECT_TRUE(ApprovalsYaml::Parse(flow(32)));
  EXPECT_EQ(Read(flow(33)), "line 1: flow nesting exceeds the supported depth");
  // Hostile depth is refused, not recursed into.
  EXPECT_EQ(Read(flow(100000)), "line 1: flow nesting exceeds the supported depth");
}

// Every prefix of a document reads as a document or a clean "line N:" error.
TEST(ApprovalsYamlTest, EveryTruncationIsADocumentOrAnError) {
  // The text mixes comments, nested blocks, both quote styles, a literal block and flow
  // collections, so that the cuts fall inside each of these constructs.
  const std::string text =
      "version: 1\n"
      "# rules of the repository\n"
      "rules:\n"
      "  - match:\n"
      "      kind: shell\n"
      "      command: [\"git push *\", 'rm -rf *']\n"
      "    outcome: deny\n"
      "    reason: |\n"
      "      No pushes.\n"
      "      Ever.\n"
      "  - match: {kind: network, host: [\"*.example.com\"], port: 443}\n"
      "    outcome: allow\n"
      "judge:\n"
      "  mode: unmatched\n";
  // The full text must parse first; otherwise the loop could pass on errors alone.
  ASSERT_TRUE(ApprovalsYaml::Parse(text));
  // The bound is inclusive: length 0 is the empty document and the last round is the full text.
  for (size_t length = 0; length <= text.size(); ++length) {
    Result<YamlMapping> root = ApprovalsYaml::Parse(std::string_view(text).substr(0, length));
    // A shorter text that parses is fine, since a cut can fall at the end of a complete entry.
    // What is pinned is that a refusal always names a line.
    if (!root) EXPECT_TRUE(root.error().message.starts_with("line ")) << length << ": " << root.error().message;
  }
}

}  // namespace
}  // namespace drav

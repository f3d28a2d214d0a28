/*
 * Feeds PrRefParser::TryParse pull request URLs, merge request URLs and the short
 * owner/repo#number form, along with near misses of each. Parse gathers the return value and the
 * three output arguments into one Parsed, so a table row states the whole result. Failures are
 * held to the same standard as successes: the outputs must be reset, not just the return value
 * false.
 */
#include "core/http/pr_ref_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

// The defaults are what a failed parse must leave behind: empty names and number 0.
struct Parsed {
  bool ok = false;
  std::string owner;
  std::string repo;
  int32_t number = 0;
  bool operator==(const Parsed&) const = default;
};

Parsed Parse(std::optional<std::string_view> text) {
  // Filled with stale values on purpose: a parser that returned false without clearing its outputs
  // would leave "stale" and 99 and fail the comparison.
  Parsed parsed{false, "stale", "stale", 99};
  parsed.ok = PrRefParser::TryParse(text, parsed.owner, parsed.repo, parsed.number);
  return parsed;
}

const Parsed kNone{};

TEST(PrRefParserTest, ReadsTheThreeFormsAndNothingElse) {
  struct Case {
    std::optional<std::string> text;
    Parsed parsed;
  };
  // In merge request URLs the last segment before "/-/" is the repo and all before it the owner,
  // so "group/sub/project" splits into "group/sub" and "project", and a lone "project" is
  // rejected. Pull URLs allow exactly one owner segment. In the short form the owner may contain
  // "#" but the repo may not. 2147483647 is the largest int32_t; one more is refused, not wrapped.
  const std::vector<Case> cases = {
      {"https://github.com/acme/widgets/pull/42", {true, "acme", "widgets", 42}},
      {"http://github.com/acme/widgets/pull/42", {true, "acme", "widgets", 42}},
      {"https://github.com/acme/widgets/pull/42/files", {true, "acme", "widgets", 42}},
      {"https://github.com/acme/widgets/pull/42?diff=split", {true, "acme", "widgets", 42}},
      {"https://github.com/acme/widgets/pull/42#discussion_r1", {true, "acme", "widgets", 42}},
      {"https://git.internal.example:8443/acme/widgets/pull/7", {true, "acme", "widgets", 7}},
      {"https://github.com/acme/widgets/pulls/42", kNone},
      {"https://github.com/acme/widgets/pull/42x", kNone},
      {"https://github.com/acme/widgets/pull/", kNone},
      {"HTTPS://github.com/acme/widgets/pull/42", kNone},
      {"ftp://github.com/acme/widgets/pull/42", kNone},
      {"https://github.com/acme/sub/widgets/pull/42", kNone},
      {"https://github.com#/acme/widgets/pull/42", kNone},
      {"https://github.com?next=/acme/widgets/pull/42", kNone},
      {"https://gitlab.com#/group/project/-/merge_requests/12", kNone},
      {"https://gitlab.com/group/project/-/merge_requests/12", {true, "group", "project", 12}},
      {"https://gitlab.com/group/sub/project/-/merge_requests/12", {true, "group/sub", "project", 12}},
      {"https://gitlab.example/a/b/c/proj/-/merge_requests/3/diffs", {true, "a/b/c", "proj", 3}},
      {"https://gitlab.com/project/-/merge_requests/12", kNone},
      {"acme/widgets#42", {true, "acme", "widgets", 42}},
      {"  acme/widgets#42 \n", {true, "acme", "widgets", 42}},
      // Unicode white space around the text is trimmed too.
      {"\u00A0acme/widgets#42\u3000", {true, "acme", "widgets", 42}},
      // Only the whole text is trimmed: a space before "#" stays.
      {"acme/widgets #42", {true, "acme", "widgets ", 42}},
      {"ac#me/widgets#1", {true, "ac#me", "widgets", 1}},
      {"acme/wid#gets#42", kNone},
      {"acme/wid/gets#42", kNone},
      {"acme/widgets#0", {true, "acme", "widgets", 0}},
      {"acme/widgets#-1", kNone},
      {"acme/widgets#+1", kNone},
      {"acme/widgets#2147483647", {true, "acme", "widgets", 2147483647}},
      // Matches the pattern but does not fit in 32 bits.
      {"acme/widgets#2147483648", kNone},
      {"acme/widgets#12345678901", kNone},
      // Arabic-Indic digits are decimal digits to the pattern, not to the parse.
      {"acme/widgets#\u0664\u0662", kNone},
      {"https://github.com/acme/widgets/pull/\u0664\u0662", kNone},
      {"acme/widgets#42\nmore", kNone},
      {"acme/widgets", kNone},
      {"", kNone},
      {" \t\n", kNone},
      {std::nullopt, kNone},
  };
  for (const Case& c : cases) {
    // The parser gets a view of the case's own string, which lives as long as the table.
    const Parsed parsed = Parse(c.text);
    // Fields are checked one by one so that a failure names the one that differs, with the input
    // beside it.
    EXPECT_EQ(parsed.ok, c.parsed.ok) << c.text.value_or("<none>");
    EXPECT_EQ(parsed.owner, c.parsed.owner) << c.text.value_or("<none>");
    EXPECT_EQ(parsed.repo, c.parsed.repo) << c.text.value_or("<none>");
    EXPECT_EQ(parsed.number, c.parsed.number) << c.text.value_or("<none>");
  }
}

TEST(PrRefParserTest, TextThatIsNotUtf8IsNoReference) {
  // 0xFF occurs nowhere in valid UTF-8. One such byte rejects the whole text, whether it stands
  // inside a name or at the start.
  EXPECT_EQ(Parse(std::string_view("acme/wid\xFFgets#4")), kNone);
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(Parse(std::string_view("\xFF" "acme/widgets#4")), kNone);
}

}  // namespace
}  // namespace drav

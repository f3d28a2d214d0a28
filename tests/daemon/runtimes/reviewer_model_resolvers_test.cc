/*
 * Checks how a reviewer's model id is resolved for a vendor, first through the shared entry point
 * and then through the Codex resolver alone. The shared part runs on table-backed resolvers that
 * record the ids they receive, so the tests can tell which resolver was consulted as well as what
 * came out. An id is first checked for form, then put to the vendor's own resolver, and goes to
 * the others when that one reports it unavailable or accepts it without a key. Results are
 * compared as whole values, diagnostic code included.
 */
#include "daemon/runtimes/reviewer_model_resolvers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/vendors/codex/codex_reviewer_model_resolver.h"

namespace drav {
namespace {

// Answers from a table and counts what it was asked.
class TableResolver final : public IReviewerModelResolver {
 public:
  TableResolver(std::string vendor, std::map<std::string, ReviewerModelResolution> answers)
      : vendor_(std::move(vendor)), answers_(std::move(answers)) {}
  std::string_view VendorId() const override { return vendor_; }
  std::string_view PolicyVersion() const override { return "test-v1"; }
  // Records the id before the lookup, so a miss is counted as well. An id that is not in the table
  // is "unavailable", not "invalid".
  ReviewerModelResolution Resolve(std::string_view model) const override {
    asked.emplace_back(model);
    const auto found = answers_.find(std::string(model));
    return found == answers_.end() ? ReviewerModelResolution{.disposition = "unavailable"} : found->second;
  }
  // Mutable because Resolve is const. It grows until a test clears it.
  mutable std::vector<std::string> asked;

 private:
  std::string vendor_;
  std::map<std::string, ReviewerModelResolution> answers_;
};

ReviewerModelResolution Accept(std::string key) {
  return {.disposition = "accept", .canonical_requested_model = "m", .launch_model = "m",
          .equivalence_key = std::move(key)};
}

TEST(ReviewerModelResolversTest, TheVendorDecidesAndAnotherVendorIsNamedOnAMismatch) {
  const ReviewerModelResolution invalid{.disposition = "invalid", .diagnostic_code = "malformed_model_id"};
  const ReviewerModelResolution unavailable{.disposition = "unavailable"};
  auto claude = std::make_shared<TableResolver>(
      "claude", std::map<std::string, ReviewerModelResolution>{
                    {"opus", Accept("claude/opus")},
                    {" opus ", Accept("claude/opus")},
                    {"odd", invalid},
                    {"keyless", {.disposition = "accept", .launch_model = "keyless"}}});
  // Accepts "odd" on purpose: if the claude resolver's "invalid" did not end the search, that case
  // would come out as a vendor mismatch naming codex.
  auto codex = std::make_shared<TableResolver>(
      "codex", std::map<std::string, ReviewerModelResolution>{{"gpt-5", Accept("codex/gpt-5")},
                                                              {"odd", Accept("codex/odd")}});
  // Codex comes first, so the claude cases pass only if the resolver is picked by its vendor id
  // and not by position.
  const ReviewerModelResolverList both{codex, claude};
  struct Case {
    const char* vendor;
    std::string model;
    ReviewerModelResolution expected;
    std::vector<std::string> codex_asked;
  };
  // The malformed ids are in neither table, so a resolver asked about them would say
  // "unavailable". The expected "invalid" can therefore come only from the check of the form,
  // which covers empty ids, inner blanks, control characters and excess length.
  const Case cases[] = {
      {"claude", "opus", Accept("claude/opus"), {}},
      // Blanks around a valid id reach the resolver as received.
      {"claude", " opus ", Accept("claude/opus"), {}},
      {"claude", "gpt-5", {.disposition = "vendor_mismatch", .diagnostic_code = "codex"}, {"gpt-5"}},
      // The vendor's "invalid" ends the resolution: the other is not asked.
      {"claude", "odd", invalid, {}},
      // An acceptance without a key does not count, here nor elsewhere.
      {"claude", "keyless", unavailable, {"keyless"}},
      {"codex", "opus", {.disposition = "vendor_mismatch", .diagnostic_code = "claude"}, {"opus"}},
      {"gemini", "opus", unavailable, {}},
      {"claude", "", invalid, {}},
      {"claude", "two words", invalid, {}},
      {"claude", "tab\tinside", invalid, {}},
      {"claude", std::string(201, 'a'), invalid, {}},
      {"claude", "no\u00A0break", invalid, {}},
      {"claude", "c1\u0085line", invalid, {}},
      {"claude", "c1\u009Fcontrol", invalid, {}},
      {"claude", "del\x7F", invalid, {}},
      {"claude", "\u3000", invalid, {}},
  };
  for (const Case& c : cases) {
    // The resolver is shared by all cases, so what earlier ones asked must be dropped.
    codex->asked.clear();
    EXPECT_EQ(ReviewerModelResolvers::Resolve(c.vendor, c.model, both), c.expected) << c.vendor << " " << c.model;
    EXPECT_EQ(codex->asked, c.codex_asked) << c.vendor << " " << c.model;
  }
  // At 200 characters the id passes the length check and reaches the table, which lacks it, hence
  // "unavailable"; the 201 characters in the cases above are "invalid".
  EXPECT_EQ(ReviewerModelResolvers::Resolve("claude", std::string(200, 'a'), {claude}), unavailable);
  // Blanks around a well-formed id are trimmed for the test only, and 200
  // UTF-16 units is the bound: a character outside the BMP counts two.
  EXPECT_EQ(ReviewerModelResolvers::Resolve("claude", "\u2003" + std::string(200, 'a') + "\n", {claude}),
            unavailable);
  // 100 characters of two units each make exactly 200, though they take 400 bytes in UTF-8, so a
  // bound on bytes would refuse them. The extra "a" below makes 201.
  std::string astral;
  for (int i = 0; i < 100; ++i) astral += "\U0001F600";
  EXPECT_EQ(ReviewerModelResolvers::Resolve("claude", astral, {claude}), unavailable);
  EXPECT_EQ(ReviewerModelResolvers::Resolve("claude", astral + "a", {claude}),
            (ReviewerModelResolution{.disposition = "invalid", .diagnostic_code = "malformed_model_id"}));
  EXPECT_EQ(ReviewerModelResolvers::Resolve("claude", "opus", {}), unavailable);
}

TEST(CodexReviewerModelResolverTest, AcceptsTheCodexLinesInAnyLetterCase) {
  const CodexReviewerModelResolver resolver;
  const ReviewerModelResolution unavailable{.disposition = "unavailable"};
  const ReviewerModelResolution malformed{.disposition = "invalid", .diagnostic_code = "malformed_model_id"};
  // Surrounding blanks are dropped from every field. The canonical name and the key are
  // lowercased, while launch_model keeps the letter case it was given. A well-formed id outside
  // the Codex lines, such as "gpt5" without its hyphen, is "unavailable", not "invalid".
  const std::pair<const char*, ReviewerModelResolution> cases[] = {
      {" GPT-5-Codex ", {.disposition = "accept",
                         .canonical_requested_model = "gpt-5-codex",
                         .launch_model = "GPT-5-Codex",
                         .equivalence_key = "codex/gpt-5-codex"}},
      {"o1", {.disposition = "accept", .canonical_requested_model = "o1", .launch_model = "o1",
              .equivalence_key = "codex/o1"}},
      {"claude-opus-4-1", unavailable},
      {"gpt5", unavailable},
      {"", malformed},
      {"gpt 5", malformed},
  };
  for (const auto& [model, expected] : cases) EXPECT_EQ(resolver.Resolve(model), expected) << model;
}

}  // namespace
}  // namespace drav

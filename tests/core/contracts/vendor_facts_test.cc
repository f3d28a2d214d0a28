/*
 * Checks that the per-vendor traits table, the registry of harness names and the lookups between
 * them agree. The tests look a vendor up by its text id and compare the result with values written
 * out here by hand. The table is also indexed directly by harness number, so static assertions on
 * RowsInHarnessOrder pin its row order at compile time. A new vendor needs a row in the expected
 * table of the last test, and a place in the set of each switch it turns on.
 */
#include "core/contracts/vendor_facts.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <utility>

namespace drav {
namespace {

// A row out of place would hand one vendor another's traits.
TEST(HostedVendorTraitsTest, EachVendorIdFindsItsOwnRow) {
  // The registry row is the reference. Its number indexes the table and its text id goes through
  // both lookups, and all three ways have to end at the row whose harness is names.id.
  for (const HarnessNameRow& names : kHarnessNameRows) {
    SCOPED_TRACE(std::string(names.vendor_id));
    EXPECT_EQ(kHostedVendorTraits[static_cast<size_t>(names.id)].harness, names.id);
    EXPECT_EQ(HostedVendorTraits::Of(names.vendor_id).harness, names.id);
    EXPECT_EQ(HostedVendorTraits::OfIgnoringCase(names.vendor_id).harness, names.id);
  }
}

TEST(HostedVendorTraitsTest, AnIdTheRegistryDoesNotKnowHasNoTraits) {
  // Of compares case and does not trim, so "Claude" and "claude " are as unknown to it as a word
  // that is no vendor at all.
  for (std::string_view vendor : {"", "Claude", "claude ", "unknown"}) {
    SCOPED_TRACE(std::string(vendor));
    const HostedVendorTraits traits = HostedVendorTraits::Of(vendor);
    EXPECT_FALSE(traits.pins_session_id || traits.reads_start_dialogs || traits.compacts_on_command ||
                 traits.titles_in_transcript || traits.logs_typed_input || traits.warms_judge || traits.spool_barrier ||
                 traits.answers_allow_once || traits.answers_allow_always || traits.review_mcp_config_file ||
                 traits.lines_name_touched_paths || traits.hands_session_end_over || traits.canonical_route ||
                 traits.configured_default_model || traits.follows_found_transcript ||
                 traits.claims_recording_at_launch || traits.probes_commands || traits.review_flow_mcp_allowlist);
    // An unknown id still gets kClaude as its title runner, so that value alone does not show that
    // a vendor was found.
    EXPECT_EQ(traits.title_runner, TitleRunVendor::kClaude);
    EXPECT_EQ(traits.native_resume_id, NativeResumeIdForm::kNone);
    EXPECT_EQ(traits.session_finding, SessionTranscriptFinding::kNone);
  }
  // Two known ids with a switch on show that the all-false result above comes from the unknown ids
  // and not from a lookup that misses everything.
  EXPECT_TRUE(HostedVendorTraits::Of("claude").pins_session_id);
  EXPECT_TRUE(HostedVendorTraits::Of("cursor").spool_barrier);
}

// Launches and hooks name their vendor in any case; a vendor id with
// anything around it is still unknown.
TEST(HostedVendorTraitsTest, TheCaseBlindLookupIgnoresOnlyCase) {
  // kGuid marks a hit here, because kNone is what Of gives an unknown id.
  EXPECT_EQ(HostedVendorTraits::OfIgnoringCase("CLAUDE").native_resume_id, NativeResumeIdForm::kGuid);
  EXPECT_EQ(HostedVendorTraits::OfIgnoringCase("Mistral-Vibe").harness, HarnessId::kMistralVibe);
  EXPECT_TRUE(HostedVendorTraits::OfIgnoringCase("Codex").configured_default_model);
  // A space on either side, a longer word that starts with an id, and an underscore in place of
  // the hyphen must each miss.
  for (std::string_view vendor : {"", " claude", "claude ", "claudex", "mistral_vibe"}) {
    SCOPED_TRACE(std::string(vendor));
    EXPECT_FALSE(HarnessNames::FromIgnoringCase(vendor));
  }
}

// Each switch of shared code answers for exactly the vendors it is for.
TEST(HostedVendorTraitsTest, EachSwitchIsOnForItsOwnVendorsOnly) {
  using Flag = bool HostedVendorTraits::*;
  // The switch is held as a pointer to member, so one loop can read any of them through .* on the
  // traits it looked up.
  struct Case {
    const char* name;
    Flag flag;
    std::set<std::string_view> vendors;
  };
  const Case cases[] = {
      {"answers_allow_once", &HostedVendorTraits::answers_allow_once, {"claude", "codex"}},
      {"answers_allow_always", &HostedVendorTraits::answers_allow_always, {"claude"}},
      {"review_mcp_config_file", &HostedVendorTraits::review_mcp_config_file, {"claude"}},
      {"lines_name_touched_paths", &HostedVendorTraits::lines_name_touched_paths, {"claude"}},
      {"hands_session_end_over", &HostedVendorTraits::hands_session_end_over, {"codex", "muse"}},
      {"canonical_route", &HostedVendorTraits::canonical_route, {"claude", "opencode"}},
      {"configured_default_model", &HostedVendorTraits::configured_default_model, {"codex"}},
      {"follows_found_transcript", &HostedVendorTraits::follows_found_transcript, {"claude"}},
      {"claims_recording_at_launch", &HostedVendorTraits::claims_recording_at_launch, {"claude"}},
      {"probes_commands", &HostedVendorTraits::probes_commands, {"claude"}},
      {"review_flow_mcp_allowlist", &HostedVendorTraits::review_flow_mcp_allowlist, {"codex"}},
      {"reports_usage_limits", &HostedVendorTraits::reports_usage_limits, {"codex"}},
      {"identity_by_vendor_account", &HostedVendorTraits::identity_by_vendor_account, {"codex"}},
      {"sandboxes_borrowed_reviews", &HostedVendorTraits::sandboxes_borrowed_reviews, {"copilot"}},
      {"server_acknowledges_batches", &HostedVendorTraits::server_acknowledges_batches, {"cursor"}},
      {"resolves_transport_at_start", &HostedVendorTraits::resolves_transport_at_start, {"codex"}},
      {"takes_launch_posture", &HostedVendorTraits::takes_launch_posture, {"codex"}},
      {"warns_when_missing", &HostedVendorTraits::warns_when_missing, {"cursor"}},
  };
  for (const Case& c : cases) {
    // Each switch is tried on every registered vendor, so one that is wrongly on fails just like
    // one that is wrongly off. For hands_session_end_over, "codex" and "muse" must give true and
    // "claude" false.
    for (const HarnessNameRow& names : kHarnessNameRows) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::string(names.vendor_id));
      EXPECT_EQ(HostedVendorTraits::Of(names.vendor_id).*c.flag, c.vendors.contains(names.vendor_id));
    }
  }
}

// A table indexed by harness number that lacks a vendor's row, or holds two
// rows out of order, is refused when it is compiled (the real tables assert
// it where they are declared).
struct KeyedRow {
  // A row that is not filled in reads as kClaude, which is how a gap shows up in the tables built
  // below.
  HarnessId harness = HarnessId::kClaude;
};
// Builds a table that leaves out one harness. It has to be constexpr because the static assertions
// below call it. Passing -1 matches no harness, so nothing is left out.
constexpr std::array<KeyedRow, kHarnessCount> RowsWithout(int missing, bool swap_first_two = false) {
  std::array<KeyedRow, kHarnessCount> rows{};
  int at = 0;
  for (int i = 0; i < kHarnessCount; ++i) {
    // The write position moves only when a row is written, so later rows close up over the gap.
    // With missing = 2, harness 3 lands in rows[2], and the last row keeps its default.
    if (i != missing) rows[static_cast<size_t>(at++)].harness = static_cast<HarnessId>(i);
  }
  if (swap_first_two) std::swap(rows[0], rows[1]);
  return rows;
}
static_assert(RowsInHarnessOrder(RowsWithout(-1), &KeyedRow::harness));
static_assert(!RowsInHarnessOrder(RowsWithout(-1, /*swap_first_two=*/true), &KeyedRow::harness));
static_assert(!RowsInHarnessOrder(RowsWithout(static_cast<int>(HarnessId::kMuse)), &KeyedRow::harness));
static_assert(!RowsInHarnessOrder(RowsWithout(static_cast<int>(HarnessId::kCursor)), &KeyedRow::harness));
// Every row here reads kClaude, so the table is out of order as well as being 11 rows long.
static_assert(!RowsInHarnessOrder(std::array<KeyedRow, 11>{}, &KeyedRow::harness));
static_assert(RowsInHarnessOrder(kHostedVendorTraits, &HostedVendorTraits::harness));

TEST(HostedVendorTraitsTest, EachVendorHasItsTitleRunnerResumeIdAndTranscriptFinding) {
  struct Row {
    std::string_view vendor;
    TitleRunVendor title_runner;
    NativeResumeIdForm resume_id;
    SessionTranscriptFinding finding;
  };
  using enum NativeResumeIdForm;
  using F = SessionTranscriptFinding;
  using T = TitleRunVendor;
  const Row rows[] = {
      {"claude", T::kClaude, kGuid, F::kProjectTranscript},
      {"codex", T::kCodex, kGuid, F::kSessionRollout},
      {"cursor", T::kClaude, kAnyId, F::kNone},
      {"copilot", T::kClaude, kAnyId, F::kNone},
      {"gemini", T::kClaude, kNone, F::kNone},
      {"kiro", T::kClaude, kNone, F::kNone},
      {"pi", T::kPi, kNone, F::kNone},
      {"opencode", T::kClaude, kAnyId, F::kNone},
      {"antigravity", T::kClaude, kNone, F::kNone},
      {"mistral-vibe", T::kClaude, kNone, F::kNone},
      {"grok", T::kClaude, kNone, F::kNone},
      {"muse", T::kClaude, kNone, F::kOwnLocator},
  };
  // A vendor added to the traits table without a row here stops the test, so its three values have
  // to be decided on purpose.
  ASSERT_EQ(std::size(rows), kHostedVendorTraits.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.vendor));
    const HostedVendorTraits traits = HostedVendorTraits::Of(row.vendor);
    EXPECT_EQ(traits.title_runner, row.title_runner);
    EXPECT_EQ(traits.native_resume_id, row.resume_id);
    EXPECT_EQ(traits.session_finding, row.finding);
  }
}

}  // namespace
}  // namespace drav

/*
 * Pins the JSON form of a resume ledger entry from both sides: the exact bytes the writer emits,
 * and what the reader accepts, defaults or refuses. MinimalEntry builds a record with few fields
 * set and kEmptyLaunch holds the launch object it must serialise to, so the two change together.
 * The first two tests write an entry, inspect the bytes, read them back and compare whole records;
 * the last two feed hand-written JSON straight to the reader.
 */
#include "core/resume/resume_ledger_entry.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace drav {
namespace {

// Compared byte for byte, so property order counts as much as the values. Unset fields appear as
// null instead of being left out, while is_private has no null form here and comes out as false.
constexpr char kEmptyLaunch[] =
    R"({"prompt":null,"model":null,"effort":null,"repo_path":"/r","worktree_path":"/w","work":"OwnedWorktree",)"
    R"("git_relative_cwd":null,"sandbox_policy":null,"approval_policy":null,"permission_preset":null,)"
    R"("mcp_config_path":null,"title":null,"is_private":false,"origin":"server","requester_user_id":null,)"
    R"("requester_display":null,"consent_source":null,"consent_at":null,"flow_run_id":null,"flow_role":null,)"
    R"("worktree_branch":null,"worktree_is_standalone":null,"worktree_source_repo":null,"permission_mode":null,)"
    R"("title_derived":null,"inactivity_bound_seconds":null,"account_directory":null,"account_id":null,)"
    R"("scratch_workspace":null,"worktree_owns_branch":null,"approvals_reviewer":null,"account_label":null,)"
    R"("handoff_source":null})";

ResumeLedgerEntry MinimalEntry() {
  ResumeLedgerEntry entry;
  entry.schema_version = 1;
  entry.agent_id = "a1";
  // The parse results are dereferenced unchecked, so these literals must stay valid. Their
  // fractions differ in length, .5 and .1234567, to show that a timestamp is written back with the
  // digits it came with, neither padded nor trimmed.
  entry.created_at = *json::DateTimeOffset::Parse("2025-01-31T09:15:00.5+00:00");
  entry.updated_at = *json::DateTimeOffset::Parse("2025-01-31T09:15:01.1234567+00:00");
  entry.launch = ResumeLaunchDescriptor{};
  entry.launch->repo_path = "/r";
  entry.launch->worktree_path = "/w";
  entry.launch->work = WorkLocation::kOwnedWorktree;
  entry.launch->origin = "server";
  entry.state = ResumeState::kInterrupted;
  return entry;
}

TEST(ResumeLedgerEntryTest, WritesEveryPropertyInOrderWithNullsAndNoTrailingNewline) {
  const Result<std::string> bytes = WriteResumeLedgerEntry(MinimalEntry());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            std::string(R"({"schema_version":1,"agent_id":"a1","daemon_id":null,)"
                        R"("created_at":"2025-01-31T09:15:00.5+00:00","updated_at":"2025-01-31T09:15:01.1234567+00:00",)"
                        R"("vendor":null,"transport":null,"session_id":null,"vendor_session":null,"launch":)") +
                kEmptyLaunch +
                R"(,"state":"Interrupted","attempts":0,"last_error":null,"predecessor_instance_id":null,)"
                R"("resuming_at":null,"daemon_instance_id":null,"inherited_agent_ids":null,"has_terminal":null,)"
                R"("transcript_format":null,"transcript_path":null,"participant":null,"run_epoch":null,)"
                R"("launch_epoch":null,"end_committed_at":null,"end_committed_epoch":null,)"
                R"("end_committed_session":null,"end_committed_soft":null,"started_at":null,"awaiting_input":null})");
  // Reading must turn each null back into an unset field, or the comparison with a fresh
  // MinimalEntry would fail.
  const Result<ResumeLedgerEntry> back = ReadResumeLedgerEntry(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, MinimalEntry());
}

TEST(ResumeLedgerEntryTest, FullEntryRoundTripsIncludingTheLargestSequenceNumber) {
  ResumeLedgerEntry entry = MinimalEntry();
  entry.session_id = "s";
  entry.inherited_agent_ids = std::vector<std::string>{"x", "y"};
  entry.end_committed_soft = true;
  entry.launch->handoff_source = HandoffSourceContext{.session_id = "src", .pull_request_number = 7};
  // A negative bound is carried through as it is; neither the writer nor the reader applies a
  // range check to it.
  entry.launch->inactivity_bound_seconds = -1;
  entry.participant = ParticipantResume{.kind = LaunchKind::kReviewFlow,
                                        .tools = std::vector<std::string>{},
                                        .certification = ReviewerCertificationRequirement{.vendor = "claude"},
                                        .activity_seq = std::numeric_limits<uint64_t>::max(),
                                        .age_ms = 5,
                                        .last_round_at = json::DateTimeOffset::Parse("2025-02-01T00:00:00+02:00")};
  const Result<std::string> bytes = WriteResumeLedgerEntry(entry);
  ASSERT_TRUE(bytes);
  // 18446744073709551615 is 2^64 - 1, about twice the largest int64_t, 9223372036854775807.
  // Passing it through a signed integer or a double on the way would change it.
  EXPECT_NE(bytes->find(R"("activity_seq":18446744073709551615)"), std::string::npos);
  EXPECT_NE(bytes->find(R"("kind":"ReviewFlow")"), std::string::npos);
  // The +02:00 offset is kept as written, not normalised to UTC.
  EXPECT_NE(bytes->find(R"("last_round_at":"2025-02-01T00:00:00+02:00")"), std::string::npos);
  const Result<ResumeLedgerEntry> back = ReadResumeLedgerEntry(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, entry);
}

TEST(ResumeLedgerEntryTest, ReadsEnumerationsByNameInAnyCaseOrByNumberAndDefaultsMissingProperties) {
  // The middle value is a bare JSON number, the other two are quoted names.
  for (const char* state : {R"("interrupted")", "2", R"("INTERRUPTED")"}) {
    const auto entry = ReadResumeLedgerEntry(std::string(R"({"agent_id":"a","state":)") + state + "}");
    ASSERT_TRUE(entry) << state;
    EXPECT_EQ(entry->state, ResumeState::kInterrupted) << state;
  }
  // Agent_Id differs from agent_id in case, so it is just another unknown property. Unknown
  // properties are skipped, nested values included, so a file with additional fields still reads.
  const auto bare = ReadResumeLedgerEntry(R"({"Agent_Id":"a","future_field":{"x":[1]}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->schema_version, 0);
  EXPECT_EQ(bare->attempts, 0);
  EXPECT_EQ(bare->state, ResumeState::kRunning);
  EXPECT_TRUE(bare->agent_id.empty());  // names are matched exactly
  EXPECT_FALSE(bare->launch);
}

TEST(ResumeLedgerEntryTest, RefusesWhatDoesNotFitTheRecord) {
  // Leniency stops at unknown and missing properties. A null where a value is required, a number
  // or boolean in quotes, an unknown state name, a trailing comma, a comment, a root that is not
  // an object and a negative value for an unsigned field each fail the whole read, also when the
  // bad value sits inside launch or participant.
  for (const char* text : {R"({"schema_version":null})", R"({"attempts":"3"})", R"({"state":"Paused"})",
                           R"({"created_at":null})", R"({"created_at":"yesterday"})", R"({"has_terminal":"true"})",
                           R"({"agent_id":"a",})", R"({"agent_id":"a"} // note)", R"([1])", "",
                           R"({"launch":{"work":null}})", R"({"participant":{"activity_seq":-1}})"}) {
    EXPECT_FALSE(ReadResumeLedgerEntry(text)) << text;
  }
}

}  // namespace
}  // namespace drav

// The start-up sort of the resume ledger, participant eligibility, the
// continuation decision and the outcome texts.

#include "daemon/orchestrator/resume/resume_decisions.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using Kind = LedgerSortAction::Kind;

// All ages in these tests are counted back from this fixed instant, which is also handed to the
// code as its current time, so the real clock plays no part.
const system_clock::time_point kNow = system_clock::time_point(seconds(1'800'000'000));

json::DateTimeOffset Ago(seconds age) { return json::DateTimeOffset::FromSystemTime(kNow - age); }

// Several rows make two reasons hold at once to pin their order. An entry written by this run
// waits before the auto-resume switch is looked at, the switch is looked at before age, and an
// unresolved earlier process comes before a missing worktree. Interrupted entries follow their own
// path: they wait until they pass 30 days and are then deleted, with no block reason.
TEST(ResumeDecisionsTest, TheLedgerIsSortedByTheFirstReasonThatHolds) {
  constexpr seconds kDay{86400};
  struct Case {
    const char* name;
    ResumeState state;
    seconds updated_ago;
    LedgerSortFacts facts;
    LedgerSortAction expected;
  };
  // Just the current time is set, and the other facts keep their defaults. With those, a
  // five-second-old running entry is resumed and one aged a day and a second is blocked as too
  // old.
  const LedgerSortFacts base{.now = kNow};
  // Works on a copy of the base facts, so a change made for one row cannot leak into another.
  auto with = [&](auto change) {
    LedgerSortFacts facts = base;
    change(facts);
    return facts;
  };
  const Case cases[] = {
      {"interrupted 30 days and a second", ResumeState::kInterrupted, 30 * kDay + seconds(1), base, {Kind::kDelete, ""}},
      {"interrupted 29 days", ResumeState::kInterrupted, 29 * kDay, base, {Kind::kWait, ""}},
      {"interrupted, auto resume off", ResumeState::kInterrupted, seconds(5),
       with([](LedgerSortFacts& f) { f.auto_resume = false; }), {Kind::kWait, ""}},
      {"running, fresh", ResumeState::kRunning, seconds(5), base, {Kind::kResume, ""}},
      {"resuming, fresh", ResumeState::kResuming, seconds(5), base, {Kind::kResume, ""}},
      {"auto resume off wins over age", ResumeState::kRunning, 3 * kDay,
       with([](LedgerSortFacts& f) { f.auto_resume = false; }), {Kind::kBlock, "auto_resume_off"}},
      {"older than the bound", ResumeState::kRunning, kDay + seconds(1), base, {Kind::kBlock, "too_old"}},
      {"bound 0 is no bound", ResumeState::kRunning, 300 * kDay,
       with([](LedgerSortFacts& f) { f.max_age = seconds(0); }), {Kind::kResume, ""}},
      {"a recent heartbeat keeps it young", ResumeState::kRunning, 3 * kDay,
       with([](LedgerSortFacts& f) { f.last_heartbeat = kNow - seconds(60); }), {Kind::kResume, ""}},
      {"earlier process unresolved", ResumeState::kRunning, seconds(5),
       with([](LedgerSortFacts& f) {
         // Both reasons hold here, and the expected text shows that the unresolved process is the
         // one reported.
         f.predecessor_unresolved = true;
         f.worktree_exists = false;
       }),
       {Kind::kBlock, "predecessor_process_unresolved"}},
      {"worktree gone", ResumeState::kResuming, seconds(5),
       with([](LedgerSortFacts& f) { f.worktree_exists = false; }), {Kind::kBlock, "worktree_missing"}},
      // A spawn the control socket took before the sort: its agent is live.
      {"written by this run", ResumeState::kRunning, seconds(5),
       with([](LedgerSortFacts& f) { f.written_by_this_run = true; }), {Kind::kWait, ""}},
      {"written by this run, auto resume off", ResumeState::kRunning, seconds(5),
       with([](LedgerSortFacts& f) {
         // With auto resume off, a fresh running entry would normally be blocked. Blocking this
         // one would mark a live agent as interrupted work, so the check for this run has to come
         // first.
         f.written_by_this_run = true;
         f.auto_resume = false;
       }),
       {Kind::kWait, ""}},
  };
  for (const Case& c : cases) {
    ResumeLedgerEntry entry;
    entry.state = c.state;
    entry.updated_at = Ago(c.updated_ago);
    // The comparison covers the whole action, so a row fails on a wrong reason text as well as on
    // a wrong kind.
    EXPECT_EQ(SortEntry(entry, c.facts), c.expected) << c.name;
  }
  // An entry whose time stamps are the smallest there are (never set) is
  // older than any bound; its age must not overflow.
  ResumeLedgerEntry unstamped;
  // The same unstamped entry is sorted three times with one field changed between the calls, so
  // the order of these statements matters.
  unstamped.state = ResumeState::kInterrupted;
  EXPECT_EQ(SortEntry(unstamped, base), (LedgerSortAction{Kind::kDelete, ""}));
  unstamped.state = ResumeState::kRunning;
  EXPECT_EQ(SortEntry(unstamped, base), (LedgerSortAction{Kind::kBlock, "too_old"}));
  // A newer daemon's entry, read as interrupted, is left alone however old.
  unstamped.state = ResumeState::kInterrupted;
  // One version above the known schema is enough to turn the result from delete, as in the first
  // check on this entry, into wait. Deleting would destroy data that the newer daemon can still
  // read.
  unstamped.schema_version = ResumeLedgerEntry::kSchemaVersion + 1;
  EXPECT_EQ(SortEntry(unstamped, base), (LedgerSortAction{Kind::kWait, ""}));
}

// ParticipantIneligibility returns the reason for a refusal, so an absent value means that the
// participant may come back.
TEST(ResumeDecisionsTest, ParticipantsAreEligibleOnlyWhenEveryRuleHolds) {
  struct Case {
    const char* name;
    ResumeState state;
    // Left empty, this keeps `resuming_at` unset, which is refused as "not_planned" even though
    // the state is resuming.
    std::optional<seconds> resuming_ago;
    std::optional<std::string> predecessor;
    std::optional<std::string> vendor_session;
    bool auto_resume;
    bool worktree;
    std::optional<std::string> expected;
  };
  // Each refused row breaks one rule and keeps the others, so the expected text can come from that
  // rule alone. The age bound is bracketed from both sides: 899 s passes and 901 s is stale.
  const Case cases[] = {
      {"eligible at 899 s", ResumeState::kResuming, seconds(899), "prior", "vs", true, true, std::nullopt},
      {"auto resume off", ResumeState::kResuming, seconds(1), "prior", "vs", false, true, "auto_resume_off"},
      {"running, not planned", ResumeState::kRunning, seconds(1), "prior", "vs", true, true, "not_planned"},
      {"no resuming instant", ResumeState::kResuming, std::nullopt, "prior", "vs", true, true, "not_planned"},
      {"stale at 901 s", ResumeState::kResuming, seconds(901), "prior", "vs", true, true, "stale"},
      {"another daemon marked it", ResumeState::kResuming, seconds(1), "other", "vs", true, true, "not_predecessor"},
      {"no predecessor", ResumeState::kResuming, seconds(1), std::nullopt, "vs", true, true, "not_predecessor"},
      {"worktree gone", ResumeState::kResuming, seconds(1), "prior", "vs", true, false, "worktree_missing"},
      {"no vendor session", ResumeState::kResuming, seconds(1), "prior", std::nullopt, true, true, "session_missing"},
  };
  for (const Case& c : cases) {
    ResumeLedgerEntry entry;
    entry.state = c.state;
    if (c.resuming_ago) entry.resuming_at = Ago(*c.resuming_ago);
    entry.predecessor_instance_id = c.predecessor;
    entry.vendor_session = c.vendor_session;
    EXPECT_EQ(ParticipantIneligibility(entry, std::string_view("prior"), kNow, c.auto_resume, c.worktree), c.expected)
        << c.name;
  }
  // The loop passes "prior" as the previous instance every time. This entry is otherwise eligible,
  // and shows that when the previous instance is unknown, a named predecessor does not match it.
  ResumeLedgerEntry entry;
  entry.state = ResumeState::kResuming;
  entry.resuming_at = Ago(seconds(1));
  entry.predecessor_instance_id = "prior";
  entry.vendor_session = "vs";
  EXPECT_EQ(ParticipantIneligibility(entry, std::nullopt, kNow, true, true), "not_predecessor");
}

// A listed code matches alone or with a colon and detail after it, as in "account_unavailable:
// claude has no accounts". The match is exact otherwise: a trailing space or a capital letter
// makes it a different reason, and the continuation stays allowed.
TEST(ResumeDecisionsTest, OnlyTheListedFailuresForbidAContinuation) {
  for (const char* reason :
       {"account_unavailable", "account_unavailable: claude has no accounts", "source_lease_refused: busy",
        "run_ended", "source_reserved", "runtime_unstopped", "source_lease_lost", "resume_store_changed",
        "source_lease_unreachable", "resume_directory_not_allowed"}) {
    EXPECT_TRUE(ForbidsContinuation(reason)) << reason;
  }
  for (const char* reason : {"native_resume_unsupported", "registration_refused", "runtime_exited",
                             "runtime_exited (exit code 3)", "daemon_capacity", "launch_rejected",
                             "acp_binding_unavailable", "run_ended ", "Source_reserved", ""}) {
    EXPECT_FALSE(ForbidsContinuation(reason)) << reason;
  }
  // Reporting a failure is a separate question from forbidding a continuation.
  // "registration_refused" allows a continuation and "run_ended" forbids one, yet neither is
  // reported.
  for (const char* reason : {"registration_refused", "run_ended", "runtime_unstopped"}) {
    EXPECT_FALSE(ReportsResumeFailure(reason)) << reason;
  }
  EXPECT_TRUE(ReportsResumeFailure("runtime_exited"));
}

// Where the agent worked does not decide whether its work is continued: a
// session resumed in place whose own resume failed is continued like any
// other, unless the failure forbids it; a participant is never continued.
TEST(ResumeDecisionsTest, WhatFollowsAFailedNativeResumeWhereverTheAgentWorked) {
  using After = AfterNativeFailure;
  struct Case {
    const char* reason;
    // The expected step when the entry has no participant. With a participant set, the expected
    // step is the same for every reason.
    After interactive;
  };
  const Case cases[] = {
      {"native_resume_unsupported", After::kContinue},  {"registration_refused", After::kContinue},
      {"runtime_exited", After::kContinue},             {"acp_binding_unavailable", After::kContinue},
      {"daemon_renaming", After::kContinue},            {"launch_rejected", After::kContinue},
      {"resume_directory_not_allowed", After::kInterrupt}, {"resume_store_changed", After::kInterrupt},
      {"source_lease_lost", After::kInterrupt},          {"account_unavailable: none", After::kInterrupt},
  };
  // Every reason is tried with every listed work location, 3 × 10 combinations, and the expected
  // value does not depend on the location. A rule that treated in-place sessions differently would
  // fail here.
  for (const WorkLocation work : {WorkLocation::kBorrowedCwd, WorkLocation::kOwnedWorktree, WorkLocation::kInPlace}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.reason) + " " + std::to_string(static_cast<int>(work)));
      ResumeLedgerEntry entry;
      entry.launch = ResumeLaunchDescriptor{.work = work};
      EXPECT_EQ(AfterNativeFailureOf(entry, c.reason), c.interactive);
      // The same entry is asked again once it is a participant. Reasons that led to a continuation
      // a moment ago must now fail the participant, so this check has to win over the reason.
      entry.participant = ParticipantResume{.kind = LaunchKind::kReviewFlow};
      EXPECT_EQ(AfterNativeFailureOf(entry, c.reason), After::kFailParticipant);
    }
  }
}

// A verdict carries a token, a failure, or neither. An unreachable server is a failure, but a
// server that does not support leases, or that answers without an admission, gives an empty
// verdict, so the absence of a lease alone does not fail the resume.
TEST(ResumeDecisionsTest, TheServersAnswerToASourceLeaseDecidesTheResume) {
  auto admitted = [](std::optional<std::string> token, std::optional<std::string> refusal) {
    return HandoffBeginResult::Answered(HandoffTakeoverAdmission{.token = token, .refusal = refusal});
  };
  // The refusal "source_reserved" is passed on bare, while another refusal gets the
  // "source_lease_refused: " prefix. ForbidsContinuation accepts both forms, so changing either
  // text here would also change whether the work may be continued. The comparison is
  // case-sensitive, which is why "Source_reserved" ends up behind the prefix.
  const std::vector<std::pair<HandoffBeginResult, SourceLeaseVerdict>> cases = {
      {HandoffBeginResult::Unreachable(), {.failure = "source_lease_unreachable"}},
      {HandoffBeginResult::Unsupported(), {}},
      {HandoffBeginResult{HandoffBeginResult::Kind::kAnswered, std::nullopt}, {}},
      {admitted("lease-1", std::nullopt), {.token = "lease-1"}},
      // A reserved session is reserved even when a token came with it.
      {admitted("lease-1", "source_reserved"), {.failure = "source_reserved"}},
      {admitted(std::nullopt, "source_reserved"), {.failure = "source_reserved"}},
      {admitted(std::nullopt, "not_yours"), {.failure = "source_lease_refused: not_yours"}},
      {admitted("", std::nullopt), {.failure = "source_lease_refused: "}},
      {admitted(std::nullopt, "Source_reserved"), {.failure = "source_lease_refused: Source_reserved"}},
  };
  for (const auto& [answer, verdict] : cases) {
    // On a mismatch the message shows the answer's kind as a number and its refusal, or "-" when
    // there is none, because the table rows have no names.
    EXPECT_EQ(SourceLeaseVerdictOf(answer), verdict)
        << static_cast<int>(answer.kind) << " " << (answer.admission ? answer.admission->refusal.value_or("-") : "");
  }
}

// The exit code is appended whenever one is known, and -1 counts as known. The base code stays at
// the front of the text, as in "runtime_exited (exit code 3)".
TEST(ResumeDecisionsTest, OutcomeAndFailureTexts) {
  EXPECT_EQ(LastErrorOf("runtime_exited", 3), "runtime_exited (exit code 3)");
  EXPECT_EQ(LastErrorOf("runtime_exited", -1), "runtime_exited (exit code -1)");
  EXPECT_EQ(LastErrorOf("stopped", std::nullopt), "stopped");
  // A reason is passed here and for the stopped outcome, but it must not show up in the text. The
  // interrupted outcome is the one that puts it in parentheses.
  EXPECT_EQ(DescribeResume(ResumeOutcome::kResumed, "x"), "resumed its own session");
  EXPECT_EQ(DescribeResume(ResumeOutcome::kContinued, std::nullopt), "continued its work as a new agent");
  EXPECT_EQ(DescribeResume(ResumeOutcome::kInterrupted, "too_old"), "was not resumed (too_old)");
  EXPECT_EQ(DescribeResume(ResumeOutcome::kInterrupted, ""), "was not resumed");
  EXPECT_EQ(DescribeResume(ResumeOutcome::kInterrupted, std::nullopt), "was not resumed");
  EXPECT_EQ(DescribeResume(ResumeOutcome::kStopped, "x"), "was stopped before it came back");
}

// The result is the latest of the update stamp, the resuming stamp and the heartbeat. With an
// update 100 s ago, a resuming mark 50 s ago and a heartbeat 70 s ago, the mark wins. A heartbeat
// 10 s ago then wins over both. The sort relies on this when a recent heartbeat keeps a
// three-day-old entry young.
TEST(ResumeDecisionsTest, LastAliveIsTheLatestKnownInstant) {
  ResumeLedgerEntry entry;
  entry.updated_at = Ago(seconds(100));
  EXPECT_EQ(LastAlive(entry, std::nullopt), kNow - seconds(100));
  entry.resuming_at = Ago(seconds(50));
  EXPECT_EQ(LastAlive(entry, kNow - seconds(70)), kNow - seconds(50));
  EXPECT_EQ(LastAlive(entry, kNow - seconds(10)), kNow - seconds(10));
}

// Both conditions are needed: the interrupted state and a last error that starts with the
// lower-case "tombstone:". An entry marked as resuming is no tombstone, even if it still carries
// such an error text.
TEST(ResumeDecisionsTest, TombstonesAreInterruptedEntriesNamedSo) {
  ResumeLedgerEntry entry;
  entry.state = ResumeState::kInterrupted;
  entry.last_error = "tombstone:stale";
  EXPECT_TRUE(IsTombstone(entry));
  entry.last_error = "Tombstone:stale";
  EXPECT_FALSE(IsTombstone(entry));
  entry.last_error = "tombstone:x";
  entry.state = ResumeState::kResuming;
  EXPECT_FALSE(IsTombstone(entry));
}

}  // namespace
}  // namespace drav

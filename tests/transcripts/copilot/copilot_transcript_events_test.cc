/*
 * Checks how Copilot transcript lines become canonical events, one line at a time against a
 * context that remembers what came before. That context decides whether a line belongs to this
 * session or was copied from a parent, so most tests feed a start line first and then lines whose
 * times or numbers fall on either side of a limit. Forks, moved chats and resumes each change the
 * rule, and forks also change how spend is reported. Other tests cover rejected lines, event ids,
 * time parsing and the links to a previous session.
 */
#include "transcripts/copilot/copilot_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "tests/transcripts/copilot/copilot_transcript_lines.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/copilot/copilot_message_lines.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using namespace testing_support;

// Rejection is kept for lines that aren't JSON objects. An object with an unknown type, no type,
// or data of the wrong shape is accepted and simply gives no events.
TEST(CopilotTranscriptEventsTest, RejectsOnlyEmptyNonJsonAndNonObjectLines) {
  struct Case {
    std::string line;
    std::optional<std::string> rejected_prefix;  // none: not rejected, no events
  };
  // The fourth line shows that the parser is strict: a trailing comma makes the line invalid.
  const std::vector<Case> cases = {
      {"   ", "empty line"},
      {"[1,2]", "not a JSON object"},
      {"{\"type\":", "not JSON: "},
      {"{\"type\":\"x\",}", "not JSON: "},
      {R"({"type":"session.start"})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"type":"user.message","data":"hello"})", std::nullopt},
      {R"({"type":"something.else","data":{}})", std::nullopt},
      {R"({"type":"session.resume","data":{}})", std::nullopt},
  };
  for (const Case& c : cases) {
    CopilotTranscript transcript;
    auto result = transcript.Project(c.line);
    if (c.rejected_prefix) {
      ASSERT_TRUE(result->rejected()) << c.line;
      EXPECT_EQ(result->rejected()->rfind(*c.rejected_prefix, 0), 0u) << *result->rejected();
      // The text after "not JSON: " describes the parse error and is left open; the other reasons
      // have to match in full.
      if (*c.rejected_prefix != "not JSON: ") EXPECT_EQ(*result->rejected(), *c.rejected_prefix);
    } else {
      EXPECT_FALSE(result->rejected()) << c.line;
      EXPECT_TRUE(result->events().empty()) << c.line;
    }
  }
}

TEST(CopilotTranscriptEventsTest, RecordIdsComeFromTheIdOrTheWholeLine) {
  CopilotTranscript transcript;
  // Inserting at position 1 puts the id right after the opening brace. A GUID in the id becomes
  // the event id, compared here in its lower-case form.
  const std::string with_guid = UserLine("hi", "2026-03-01T10:00:00Z").insert(1, R"("id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301",)");
  auto events = transcript.Events(with_guid);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id.ToString(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");

  // Both lines carry the same unusable id and differ by one second. Since the hash covers the
  // whole line and not the id, they still get different event ids.
  const std::string no_guid_a = UserLine("hi", "2026-03-01T10:00:00Z").insert(1, R"("id":"not-a-guid",)");
  const std::string no_guid_b = UserLine("hi", "2026-03-01T10:00:01Z").insert(1, R"("id":"not-a-guid",)");
  const std::string no_id = UserLine("hi", "2026-03-01T10:00:00Z");
  const auto a = transcript.Events(no_guid_a).at(0).event_id;
  const auto b = transcript.Events(no_guid_b).at(0).event_id;
  const auto c = transcript.Events(no_id).at(0).event_id;
  EXPECT_EQ(a, TranscriptIds::Xxh3(no_guid_a));
  EXPECT_EQ(c, TranscriptIds::Xxh3(no_id));
  EXPECT_NE(a, b);
  // Projecting a line again gives the same ids.
  EXPECT_EQ(transcript.Events(no_guid_a).at(0).event_id, a);
}

TEST(CopilotTranscriptEventsTest, CanonicalAndParseTime) {
  // Hyphenated, braced, parenthesised and hexadecimal-group spellings all reduce to the same 32
  // lower-case digits, so session ids can be compared as text. Anything else passes through
  // unchanged, and none stays none.
  EXPECT_EQ(CopilotTranscriptEvents::Canonical(std::string(kForkSession)), std::string(kForkDigits));
  EXPECT_EQ(CopilotTranscriptEvents::Canonical("{" + std::string(kForkSession) + "}"), std::string(kForkDigits));
  EXPECT_EQ(CopilotTranscriptEvents::Canonical("(6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B)"), std::string(kForkDigits));
  EXPECT_EQ(CopilotTranscriptEvents::Canonical(
                "{0x6f1c2b3a,0x4d5e,0x4f60,{0x8a,0x7b,0x9c,0x0d,0x1e,0x2f,0x3a,0x4b}}"),
            std::string(kForkDigits));
  EXPECT_EQ(CopilotTranscriptEvents::Canonical("not-a-guid"), "not-a-guid");
  EXPECT_EQ(CopilotTranscriptEvents::Canonical(std::nullopt), std::nullopt);

  EXPECT_EQ(CopilotTranscriptEvents::ParseTime("2026-03-01T10:00:00+02:00"), CopilotTime("2026-03-01T10:00:00+02:00"));
  // Text that can't be parsed and a missing time both give the default value instead of an error.
  EXPECT_EQ(CopilotTranscriptEvents::ParseTime("yesterday"), json::DateTimeOffset{});
  EXPECT_EQ(CopilotTranscriptEvents::ParseTime(std::nullopt), json::DateTimeOffset{});

  // An untimed line is stamped with the minimum time, in the event and its
  // payload alike.
  CopilotTranscript transcript;
  auto events = transcript.Events(CopilotLine("user.message", R"({"content":"hi"})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].timestamp, json::DateTimeOffset{});
  // The record's own time stays empty, which keeps an untimed line distinguishable from one really
  // stamped with the minimum. The payload holds that minimum as seconds before 1970.
  EXPECT_EQ(events[0].record_timestamp, std::nullopt);
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).timestamp().seconds(), -62135596800);
}

// The copied-line rules, one table per transcript: each line and whether
// it is projected (gives events) or taken as copied from the parent.
struct CopiedStep {
  std::string line;
  int32_t number;
  bool projected;
};

// Steps share one context, so their order is part of each table. Copied lines must give no events
// without being rejected, which is why both are checked.
void RunCopiedSteps(CopilotTranscript& transcript, const std::vector<CopiedStep>& steps) {
  for (const CopiedStep& step : steps) {
    auto result = transcript.Project(step.line, step.number);
    EXPECT_FALSE(result->rejected()) << step.line;
    EXPECT_EQ(!result->events().empty(), step.projected) << "line " << step.number << ": " << step.line;
  }
}

TEST(CopilotTranscriptEventsTest, LinesOlderThanTheStartWereCopiedUntilTheFirstLineAtOrAfterIt) {
  CopilotTranscript transcript;
  RunCopiedSteps(transcript, {
                                 {StartLine("2026-03-01T10:00:00Z"), 1, true},
                                 {UserLine("copied", "2026-03-01T09:59:59Z"), 2, false},
                                 {CopilotLine("user.message", R"({"content":"untimed"})"), 3, true},
                                 {UserLine("copied again", "2026-03-01T09:30:00Z"), 4, false},
                                 {UserLine("own", "2026-03-01T10:00:00Z"), 5, true},
                                 {UserLine("clock went back", "2026-03-01T09:00:00Z"), 6, true},
                                 // A new start begins the test again.
                                 {StartLine("2026-03-02T10:00:00Z"), 7, true},
                                 {UserLine("copied", "2026-03-02T09:00:00+00:00"), 8, false},
                                 {UserLine("same instant, other offset", "2026-03-02T12:00:00+02:00"), 9, true},
                             });
}

// For this producer the time test isn't enough, because the history at 11:00 is later than the
// start at 10:00 and would pass as the session's own. Lines are therefore copied until a resume or
// a move link is seen.
TEST(CopilotTranscriptEventsTest, AMigratedChatIsCopiedUntilItsResumeOrItsMoveLink) {
  const std::string moved = CopilotLine("drav.vscode_moved_from", R"({"sessionId":")" + std::string(kParentSession) +
                                                                      "\"}");
  {
    CopilotTranscript transcript;
    RunCopiedSteps(transcript, {
                                   {StartLine("2026-03-01T10:00:00Z", "vscode-copilot-migration"), 1, true},
                                   {UserLine("history", "2026-03-01T11:00:00Z"), 2, false},
                                   {CopilotLine("session.resume", "{}", "2026-03-01T11:00:00Z"), 40, false},
                                   {UserLine("own", "2026-03-01T11:01:00Z"), 41, true},
                                   // Presented again below the resume line.
                                   {UserLine("history", "2026-03-01T11:00:00Z"), 39, false},
                               });
    EXPECT_TRUE(transcript.context().resume_seen);
    EXPECT_EQ(transcript.context().resume_line, 40);
  }
  {
    CopilotTranscript transcript;
    RunCopiedSteps(transcript, {
                                   {StartLine("2026-03-01T10:00:00Z", "vscode-copilot-migration"), 1, true},
                                   {UserLine("history", "2026-03-01T11:00:00Z"), 2, false},
                                   {moved, 3, true},
                                   // Judged by the start time from here on.
                                   {UserLine("older", "2026-03-01T09:00:00Z"), 4, false},
                                   {UserLine("own", "2026-03-01T10:30:00Z"), 5, true},
                               });
    // The move link ends the copied state without counting as a resume, and the start time takes
    // over: 09:00 is copied, 10:30 is the session's own.
    EXPECT_FALSE(transcript.context().resume_seen);
  }
}

// Checkpoint totals include what the parent had already spent. The last copied checkpoint serves
// as the baseline and is subtracted from the fork's own totals.
TEST(CopilotTranscriptEventsTest, ForkedSessionsReportOnlyTheirOwnSpend) {
  const std::string fork = ForkLine(ForkMessage(kParentSession, kForkSession));
  auto checkpoint = [](std::string_view nano, std::string_view premium, std::string_view at) {
    return CopilotLine("session.usage_checkpoint",
                       R"({"totalNanoAiu":)" + std::string(nano) + R"(,"totalPremiumRequests":)" +
                           std::string(premium) + R"(,"codeChanges":{"linesAdded":5,"linesRemoved":1}})",
                       at);
  };
  auto metrics_of = [](const std::vector<CanonicalEvent>& events) {
    // This check does not stop the test, so the bounds-checked at() matters: an empty result
    // throws instead of reading past the end.
    EXPECT_EQ(events.size(), 1u);
    return std::get<CopilotSessionMetrics>(events.at(0).payload);
  };
  {
    CopilotTranscript transcript;
    transcript.Events(StartLine("2026-03-01T10:00:00Z"));
    // The fork line has no timestamp, so it is projected even though the session's own lines have
    // not begun. It has to come before the checkpoints for them to be treated as a fork's.
    EXPECT_EQ(transcript.Events(fork).size(), 1u);
    // Stamped 09:30, before the 10:00 start, so it gives no event but leaves 4000 and 2.5 as the
    // baseline.
    EXPECT_TRUE(transcript.Events(checkpoint("4000", "2.5", "2026-03-01T09:30:00Z")).empty());
    CopilotSessionMetrics own = metrics_of(transcript.Events(checkpoint("6500", "3.0", "2026-03-01T10:05:00Z")));
    // 6500 - 4000 = 2500 and 3.0 - 2.5 = 0.5.
    EXPECT_EQ(own.total_nano_aiu, 2500);
    EXPECT_EQ(own.total_premium_requests, 0.5);
    EXPECT_EQ(own.lines_added, std::nullopt);  // a fork reports no code changes
    // A total below the baseline, 3000 against 4000, is reported as zero and never as negative
    // spend.
    EXPECT_EQ(metrics_of(transcript.Events(checkpoint("3000", "1.0", "2026-03-01T10:06:00Z"))).total_nano_aiu, 0);
  }
  {
    // A copied usage record after the copied checkpoint leaves no baseline.
    CopilotTranscript transcript;
    transcript.Events(StartLine("2026-03-01T10:00:00Z"));
    transcript.Events(fork);
    transcript.Events(checkpoint("4000", "2.5", "2026-03-01T09:30:00Z"));
    EXPECT_TRUE(transcript
                    .Events(CopilotLine("session.usage_record", R"({"usage":{"model":"m","inputTokens":1}})",
                                        "2026-03-01T09:31:00Z"))
                    .empty());
    // The parent spent an unknown amount after its last checkpoint, so 4000 is no longer a correct
    // baseline. Without one the fork's share can't be worked out, and the later checkpoint gives
    // no event instead of a wrong figure.
    EXPECT_EQ(transcript.context().parent_nano_aiu, std::nullopt);
    EXPECT_EQ(transcript.Events(checkpoint("6500", "3.0", "2026-03-01T10:05:00Z")).size(), 0u);
  }
}

TEST(CopilotTranscriptEventsTest, SessionStartCarriesTheNineSessionFacts) {
  CopilotTranscript transcript;
  const std::string line = StartLine("2026-03-01T10:00:00Z").insert(1, R"("id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)");
  auto events = transcript.Events(line);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "SessionStarted");
  EXPECT_EQ(events[0].event_id.ToString(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(events[0].record_timestamp, "2026-03-01T10:00:00Z");
  const auto& started = PayloadOf<schema::SessionStarted>(events[0]);
  EXPECT_FALSE(started.has_previous_session_id());
  // Facts absent from the line are written as null instead of being left out, so readers find all
  // nine members whatever the start line held.
  EXPECT_TRUE(SameStruct(started.extensions().at("copilot"),
                         R"({"cwd":"/w","git_root":"/w","branch":"main","repository":null,"repository_host":null,
                             "host_type":null,"copilot_version":"1.0.102","producer":"copilot-agent","source":null})"));
  EXPECT_EQ(transcript.context().run_marker, events[0].event_id);
  // A resume moves the run marker and yields nothing.
  const std::string resume = CopilotLine("session.resume", "{}", "2026-03-01T11:00:00Z");
  EXPECT_TRUE(transcript.Events(resume).empty());
  // The resume has no id, so its marker is the hash of the line. Metrics carry this marker, which
  // is how totals from before and after a resume are told apart.
  EXPECT_EQ(transcript.context().run_marker, TranscriptIds::Xxh3(resume));
}

TEST(CopilotTranscriptEventsTest, ForkLinksNameThisSessionAsTheFork) {
  // The titled form puts each id in parentheses and may name an event in between. The quotes are
  // escaped twice because the message is pasted into JSON as it stands.
  const std::string titled = "Forked from \\\"Plan it\\\" (" + std::string(kParentSession) +
                             ") before event ev-17 as \\\"Plan it (2)\\\" (" + std::string(kForkSession) + ").";
  struct Case {
    std::string line;
    bool linked;
  };
  // A link needs the "fork" info type, the complete sentence, this session as the fork and a
  // different session as the parent. The sentence is 89 characters long, so cutting it to 88
  // removes just the full stop.
  const std::vector<Case> cases = {
      {ForkLine(ForkMessage(kParentSession, kForkSession)), true},
      {ForkLine(titled), true},
      {ForkLine(ForkMessage(kParentSession, kForkSession).substr(0, 88)), false},  // no final full stop
      {ForkLine(ForkMessage(kParentSession, kForkSession), "notice"), false},
      {ForkLine(ForkMessage(kForkSession, kParentSession)), false},  // another session's fork
      {ForkLine(ForkMessage(kForkSession, kForkSession)), false},    // a fork of itself
  };
  for (const Case& c : cases) {
    CopilotTranscript transcript;
    auto events = transcript.Events(c.line);
    ASSERT_EQ(events.size(), c.linked ? 1u : 0u) << c.line;
    EXPECT_EQ(transcript.context().forked, c.linked) << c.line;
    // For refused lines the forked flag was checked above; there is no event to look at further.
    if (!c.linked) continue;
    const auto& started = PayloadOf<schema::SessionStarted>(events[0]);
    EXPECT_EQ(started.previous_session_id(), kParentDigits);
    EXPECT_EQ(started.extensions().at("copilot").fields().at("source").string_value(), "fork");
    // A link knows only the parent, so the other session facts stay null.
    EXPECT_EQ(started.extensions().at("copilot").fields().at("cwd").kind_case(), google::protobuf::Value::kNullValue);
    ASSERT_NE(events[0].vendor_metadata, nullptr);
    EXPECT_EQ(*events[0].vendor_metadata, (std::map<std::string, std::string>{{"$copilotForkMarker", "true"}}));
  }
}

TEST(CopilotTranscriptEventsTest, MoveLinksNameAnotherChat) {
  CopilotTranscript transcript;
  auto moved = [](std::string_view id) {
    return CopilotLine("drav.vscode_moved_from", R"({"sessionId":")" + std::string(id) + "\"}");
  };
  // The braced upper-case id and the bare digits are both this session's own id in other
  // spellings, so they must be recognised as self-links. An empty id links to nothing.
  EXPECT_TRUE(transcript.Events(moved("{6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B}")).empty());
  EXPECT_TRUE(transcript.Events(moved(kForkDigits)).empty());
  EXPECT_TRUE(transcript.Events(moved("")).empty());
  auto events = transcript.Events(moved(kParentSession));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(PayloadOf<schema::SessionStarted>(events[0]).previous_session_id(), kParentDigits);
  EXPECT_EQ(PayloadOf<schema::SessionStarted>(events[0]).extensions().at("copilot").fields().at("source").string_value(),
            "move");
  EXPECT_EQ(*events[0].vendor_metadata, (std::map<std::string, std::string>{{"$copilotMoveMarker", "true"}}));
  // A moved chat must not count as a fork, or its totals would be reduced by a parent baseline.
  EXPECT_FALSE(transcript.context().forked);
}

TEST(CopilotTranscriptEventsTest, RegistersForCopilot) {
  CopilotTranscripts::Register();
  // The lookup has to return the shared instance itself, so the pointers are compared.
  EXPECT_EQ(TranscriptProjection::For("Copilot"), &CopilotTranscriptEvents::Instance());
}

}  // namespace
}  // namespace drav

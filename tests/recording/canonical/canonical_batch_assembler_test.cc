/*
 * Feeds scripted lines through CanonicalBatchAssembler and checks the batch that comes out: its
 * events, line entries, capture losses, titles, turn end, usage and stamps. Projected events and
 * line signals come from scripts keyed by line text, so a test fills the scripts first and then
 * assembles. State carries over between batches: once the last batch is acknowledged, its event
 * ids count as persisted, which changes how later usage and amendments for them are treated.
 * Further tests cover the capture size and depth rules, replay, and the real Claude projection at
 * its nesting limit.
 */
#include "recording/canonical/canonical_batch_assembler.h"

#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "recording/canonical/capture_rule.h"
#include "tests/recording/canonical/scripted_projection.h"
#include "tests/support/contract_fixtures.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/claude/claude_transcript_events.h"

namespace drav {
namespace {

using testing_support::ContractFixture;
using testing_support::Id;
using testing_support::ScriptedProjection;
using testing_support::ScriptedSignals;
using testing_support::TextEvent;
using testing_support::Time;
using testing_support::UsageEvent;
using testing_support::UserEvent;

// Lines and numbers go in as given, with no check that the counts agree, so a test can also build
// a mismatched batch.
TranscriptBatch Raw(std::vector<std::string> lines, std::vector<int32_t> numbers) {
  TranscriptBatch raw;
  raw.session_id = "s";
  raw.lines = std::move(lines);
  raw.line_numbers = std::move(numbers);
  return raw;
}

// Gives one answer for every line, whatever the line holds. The "lost: " prefix lets a test tell a
// capture loss written through LostLine from a loss line that arrived already written and is
// passed on unchanged.
class ReplayDecider : public LineCaptureDecider {
 public:
  LineCapture Decide(std::string_view, const CancelToken&) const override { return answer; }
  std::string LostLine(std::string_view line) const override { return "lost: " + std::string(line); }
  LineCapture answer = LineCapture::kKept;
};

class CanonicalBatchAssemblerTest : public ::testing::Test {
 protected:
  // A failure is recorded as a test failure and an empty batch is returned, so the calling test
  // runs on. Tests that expect an error call assembler_.Assemble directly instead.
  CanonicalTranscriptBatch Assemble(const TranscriptBatch& raw, const LineStamps* stamps = nullptr) {
    auto batch = assembler_.Assemble(raw, stamps, Time());
    EXPECT_TRUE(batch) << (batch ? "" : batch.error().message);
    return batch ? *batch : CanonicalTranscriptBatch{};
  }
  // Stands in for a batch the receiver has accepted. The ids and the advance flag are read while
  // the assembler still holds the last batch, so the reset has to come second.
  void Acknowledge() {
    assembler_.Persisted(assembler_.last_batch_ids(), assembler_.last_batch_advances());
    assembler_.ResetLastBatch();
  }

  ScriptedProjection projector_;
  ScriptedSignals signals_;
  ReplayDecider capture_;
  // Declared after the three doubles because members are built in declaration order and destroyed
  // in reverse. The assembler uses the doubles themselves and not copies, so script entries added
  // later in a test take effect.
  CanonicalBatchAssembler assembler_{projector_,
                                     signals_,
                                     capture_,
                                     "5f0c6a1e2b3d4c5e8f9a0b1c2d3e4f50",
                                     std::nullopt,
                                     "claude",
                                     json::Escaping::kConservative};
};

TEST_F(CanonicalBatchAssemblerTest, CaptureLossLinesAreListedNotProjectedAndRejectedLinesGiveOnlyTheirEntry) {
  const std::string loss = R"({"type":"drav_capture_loss","line":1})";
  // The title and the turn end are scripted on a line the projector rejects, so the test can show
  // that neither reaches the batch, while the uuid still does.
  signals_.script["reject me"] = LineSignals{.uuid = "u2", .title = TitleSighting{"auto", "T", {}, false},
                                             .ends_turn = true};
  signals_.script[loss] = LineSignals{.uuid = "u1"};
  // Stamps are keyed by line number. Number 3 is the rejected line, which has no event to carry
  // the stamp.
  const LineStamps stamps = {{3, LineStamp{3, std::nullopt, std::nullopt, true}}};
  const auto batch = Assemble(Raw({"{}", loss, "reject me", "{}"}, {0, 1, 3, 4}), &stamps);

  ASSERT_EQ(batch.lines.size(), 4u);
  EXPECT_EQ(batch.lines[1].uuid, "u1");
  EXPECT_EQ(batch.lines[2].uuid, "u2");
  ASSERT_TRUE(batch.capture_loss);
  ASSERT_EQ(batch.capture_loss->size(), 1u);
  EXPECT_EQ((*batch.capture_loss)[0].line, 1);
  EXPECT_EQ((*batch.capture_loss)[0].raw, loss);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0].line, 0);
  EXPECT_EQ(batch.events[1].line, 4);
  EXPECT_FALSE(batch.titles);
  EXPECT_FALSE(batch.turn_end_line);
  for (const auto& event : batch.events) EXPECT_FALSE(event.stamp);
  EXPECT_EQ(projector_.calls, 3) << "the capture-loss line is never projected";
}

// The batch with each raw member read back into its canonical element, as
// batches were before their payloads were escaped for their wire.
CanonicalTranscriptBatch WithCanonicalElements(CanonicalTranscriptBatch batch) {
  // The batch is a by-value copy, so the caller's raw payloads stay as they were and the two forms
  // can be compared.
  for (CanonicalBatchEvent& event : batch.events) {
    event.payload = *json::ParseElement(event.payload.text());
    if (event.usage) event.usage = *json::ParseElement(event.usage->text());
  }
  return batch;
}

TEST_F(CanonicalBatchAssemblerTest, ABatchEscapedForEitherWireWritesTheBytesOfItsCanonicalForm) {
  // Text that the two escapings write differently, a character above the
  // BMP, a separator the hub escapes, and a string longer than a slice of
  // the writer's scan.
  const std::vector<std::string> contents = {"plain", "caf\xC3\xA9 <a href='x'>&</a> \"q\" \\ `+`",
                                             "emoji \xF0\x9F\x98\x80 line\xE2\x80\xA8sep \x01\x7f",
                                             std::string(5000, '<') + "\xE2\x9C\x93"};
  // The four texts become events 1 to 4. The usage carrier 40 names Id(1), so its usage lands on
  // the first event and the comparison covers a usage member as well as payloads.
  std::vector<CanonicalEvent> events;
  for (size_t i = 0; i < contents.size(); ++i) events.push_back(TextEvent(static_cast<int>(i) + 1, contents[i]));
  events.push_back(UsageEvent(40, {{Id(1), "AssistantTextGenerated", {}, false}}, 7));
  projector_.script["line"] = ProjectionResult::Of(events);
  const TranscriptBatch raw = Raw({"line"}, {0});

  for (const json::Escaping wire : {json::Escaping::kConservative, json::Escaping::kRelaxed}) {
    SCOPED_TRACE(wire == json::Escaping::kRelaxed ? "relaxed" : "conservative");
    // The wire escaping is fixed at construction, so each wire needs its own assembler. A new one
    // also starts with no persisted ids, which keeps the usage on its event instead of turning it
    // into a backfill.
    CanonicalBatchAssembler assembler{projector_,   signals_, capture_, "5f0c6a1e2b3d4c5e8f9a0b1c2d3e4f50",
                                      std::nullopt, "claude", wire};
    auto batch = assembler.Assemble(raw, nullptr, Time());
    ASSERT_TRUE(batch) << batch.error().message;
    // Five events were projected, but the usage carrier is folded into its target, which leaves
    // four.
    ASSERT_EQ(batch->events.size(), contents.size());
    ASSERT_TRUE(batch->events[0].usage);
    const CanonicalTranscriptBatch canonical = WithCanonicalElements(*batch);
    EXPECT_EQ(*batch, canonical);
    // Each batch is written under all three option sets, so text escaped for one wire must also
    // come out right when written for another.
    for (const json::Options& options : {json::ContextOptions(), json::HubOptions(), json::IndentedOptions()}) {
      EXPECT_EQ(json::Write(*batch, options).value(), json::Write(canonical, options).value());
    }
  }
}

TEST_F(CanonicalBatchAssemblerTest, AMismatchedBatchFailsWithNothingProjected) {
  // Two lines with one number is a count mismatch. Dropping the list altogether, further down, has
  // to fail as well.
  TranscriptBatch raw = Raw({"{}", "{}"}, {0});
  auto batch = assembler_.Assemble(raw, nullptr, Time());
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "A canonical batch needs a line number for every line");
  EXPECT_EQ(batch.error().subject, "raw");
  raw.line_numbers.reset();
  EXPECT_FALSE(assembler_.Assemble(raw, nullptr, Time()));
  // Zero calls shows that the numbers are checked before the first line is projected, so a refused
  // batch leaves no half-done projection behind.
  EXPECT_EQ(projector_.calls, 0);
}

TEST_F(CanonicalBatchAssemblerTest, TheTurnEndIsTheHighestEndingLineAndTitlesKeepTheirLine) {
  signals_.script["a"] = LineSignals{.title = TitleSighting{"rename", "New", std::nullopt, true}, .ends_turn = true};
  signals_.script["b"] = LineSignals{.ends_turn = true};
  const auto batch = Assemble(Raw({"b", "a"}, {9, 7}));
  EXPECT_EQ(batch.turn_end_line, 9);
  ASSERT_TRUE(batch.titles);
  // The trailing 7 is the number of the line the title was seen on, not its index in the batch.
  EXPECT_EQ((*batch.titles)[0], (CanonicalBatchTitle{"rename", "New", std::nullopt, true, 7}));
}

TEST_F(CanonicalBatchAssemblerTest, UsageWithinTheBatchIsStampedOnItsTargetsWithoutBackfill) {
  projector_.script["usage"] = ProjectionResult::Of(std::vector<CanonicalEvent>{
      TextEvent(100), UsageEvent(101, {{Id(1), "UserMessageReceived", {}, false}, {Id(100), {}, {}, true}}, 50, 3)});
  const auto batch = Assemble(Raw({"{}", "usage"}, {1, 2}));
  ASSERT_EQ(batch.events.size(), 2u) << "the usage carrier is never sent";
  ASSERT_TRUE(batch.events[0].usage);
  // The 64-bit token counts are written as JSON strings here, unlike the plain numbers in a
  // backfill payload. The 7 and "m1" are the fixed values UsageEvent fills in.
  EXPECT_EQ(batch.events[0].usage->text(), R"({"input_tokens":"50","output_tokens":"7","model":"m1"})");
  // With no persisted target, each event takes the echo flag of its own target: false for Id(1),
  // true for Id(100).
  EXPECT_FALSE(batch.events[0].usage_is_echo);
  EXPECT_EQ(batch.events[0].cache_creation_tokens, 3);
  EXPECT_TRUE(batch.events[1].usage_is_echo);
  for (const auto& event : batch.events) EXPECT_NE(event.type, "CodexUsageBackfilled");
}

TEST_F(CanonicalBatchAssemblerTest, UsageForAnAcknowledgedEventBecomesABackfillAfterTheLinesEvents) {
  Assemble(Raw({"{}"}, {1}));
  Acknowledge();
  EXPECT_TRUE(assembler_.IsPersisted(Id(1)));
  // Acknowledging also passes the id on to the projector's context, so the projector and the
  // assembler agree on what is persisted.
  EXPECT_EQ(projector_.marks, std::vector<json::Guid>{Id(1)});
  EXPECT_EQ(projector_.begins, 1);

  // The usage names one persisted event, Id(1), and one event of the coming batch, Id(200). Text
  // event 301 follows the carrier on the same line, to show that the backfill is placed after all
  // of that line's events.
  projector_.script["usage"] = ProjectionResult::Of(std::vector<CanonicalEvent>{
      UsageEvent(300, {{Id(1), "UserMessageReceived", {}, false}, {Id(200), "AssistantTextGenerated", "t", false}},
                 40),
      TextEvent(301)});
  projector_.script["text"] = ProjectionResult::Of(std::vector<CanonicalEvent>{TextEvent(200)});
  const auto batch = Assemble(Raw({"text", "usage"}, {5, 6}));
  ASSERT_EQ(batch.events.size(), 3u);
  EXPECT_EQ(batch.events[0].event_id, Id(200));
  // The target itself says it is no echo. The flag is overridden because the backfill for Id(1)
  // already carries this usage as the original.
  EXPECT_TRUE(batch.events[0].usage_is_echo) << "a persisted target makes every in-batch target an echo";
  EXPECT_EQ(batch.events[1].event_id, Id(301));
  const auto& backfill = batch.events[2];
  EXPECT_EQ(backfill.type, "CodexUsageBackfilled");
  // The backfill takes the id and both timestamps of the usage carrier, and the number of the line
  // the carrier came from, which is 6.
  EXPECT_EQ(backfill.event_id, Id(300));
  EXPECT_EQ(backfill.timestamp, Time(300));
  EXPECT_EQ(backfill.record_timestamp, "2023-11-14T22:13:20Z");
  EXPECT_EQ(backfill.line, 6);
  EXPECT_FALSE(backfill.usage);
  // Only the persisted target is listed. Id(200) got its usage within the batch and is left out.
  EXPECT_EQ(backfill.payload.text(),
            R"({"model":"m1","input_tokens":40,"output_tokens":7,"cache_read_tokens":0,"reasoning_tokens":null,)"
            R"("cache_write_tokens":null,"model_context_window":null,"occupancy_tokens":null,"targets":[{"event_id":)"
            R"("ab000000000000000000000000000001","event_type":"UserMessageReceived","tool_name":null,)"
            R"("is_echo":false}]})");
}

TEST_F(CanonicalBatchAssemblerTest, AZeroCacheCreationCountKeepsThePositiveCountOfAnEarlierUsage) {
  // Both usages name Id(10). The first has a cache creation count of 9, the second a count of 0.
  projector_.script["first"] = ProjectionResult::Of(std::vector<CanonicalEvent>{
      TextEvent(10), UsageEvent(11, {{Id(10), {}, {}, false}}, 1, 9)});
  projector_.script["second"] = ProjectionResult::Of(std::vector<CanonicalEvent>{
      UsageEvent(12, {{Id(10), {}, {}, false}}, 2, 0)});
  const auto batch = Assemble(Raw({"first", "second"}, {1, 2}));
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].cache_creation_tokens, 9);
  // The later usage does replace the earlier one, so its input count of 2 is found. Only the cache
  // creation count holds on to the earlier 9.
  EXPECT_NE(batch.events[0].usage->text().find("\"2\""), std::string_view::npos);
}

TEST_F(CanonicalBatchAssemblerTest, AmendmentsApplyOnlyWithinTheBatchAndNeverChangeTheProjectorsMessage) {
  google::protobuf::Struct extension;
  (*extension.mutable_fields())["k"].set_string_value("v");
  // The amendment names Id(1), the event of the "user" line, and adds an object under the key
  // "codex" in that event's extensions.
  auto amend = ProjectionResult::Of(EventAmendment{Id(1), "codex", std::make_shared<google::protobuf::Struct>(extension)});
  projector_.script["amend"] = amend;
  // The script hands out this same shared result on each call, so an amendment written into its
  // message would show up wherever the result is used again.
  const auto original = ProjectionResult::Of(std::vector<CanonicalEvent>{UserEvent(1)});
  projector_.script["user"] = original;

  const auto batch = Assemble(Raw({"user", "amend"}, {0, 1}));
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].payload.text(), R"({"content":"hi","extensions":{"codex":{"k":"v"}}})");
  // Read after the batch was assembled: the amended payload is the batch's own, and the
  // projector's message still has only its content.
  EXPECT_EQ(CanonicalEventJson::Write(original->events()[0].payload).value(), R"({"content":"hi"})");

  Acknowledge();
  // Id(1) belongs to the acknowledged batch. Usage for such an event becomes a backfill, but an
  // amendment has no such second way and gives no event at all.
  const auto later = Assemble(Raw({"amend"}, {2}));
  EXPECT_TRUE(later.events.empty()) << "an amendment of an earlier batch's event is dropped";
}

TEST_F(CanonicalBatchAssemblerTest, AStampGoesOnTheFirstUserMessageOfItsLineOnly) {
  // A text event comes first and two user messages follow, so the stamp has to pass over event 1,
  // land on event 2 and leave event 3 alone.
  projector_.script["two"] = ProjectionResult::Of(std::vector<CanonicalEvent>{TextEvent(1), UserEvent(2), UserEvent(3)});
  const json::Guid dispatch = Id(77);
  const LineStamps stamps = {{0, LineStamp{0, dispatch, "agent-1", false}},
                             {1, LineStamp{1, std::nullopt, std::nullopt, true}}};
  projector_.script["text"] = ProjectionResult::Of(std::vector<CanonicalEvent>{TextEvent(4)});
  const auto batch = Assemble(Raw({"two", "text"}, {0, 1}), &stamps);
  ASSERT_EQ(batch.events.size(), 4u);
  EXPECT_FALSE(batch.events[0].stamp);
  ASSERT_TRUE(batch.events[1].stamp);
  EXPECT_EQ(batch.events[1].stamp->dispatch_id, dispatch);
  EXPECT_FALSE(batch.events[2].stamp);
  EXPECT_FALSE(batch.events[3].stamp) << "a line without a user message drops its stamp";
}

TEST_F(CanonicalBatchAssemblerTest, ABatchWithoutEventsAndAnEventWithNothingOptionalWriteTheGoldenShape) {
  projector_.script["none"] = ProjectionResult::Of(std::vector<CanonicalEvent>{});
  auto empty = Assemble(Raw({"none"}, {0}));
  EXPECT_EQ(json::Write(empty).value(), ContractFixture("canonical_batch.no_events.context.json"));
  // A line that projects to no events adds nothing to persist, so the batch does not advance the
  // projection.
  EXPECT_FALSE(assembler_.last_batch_advances());

  const auto bare = Assemble(Raw({"{}"}, {3}));
  EXPECT_EQ(json::Write(bare.events[0]).value(), ContractFixture("canonical_batch_event.bare.context.json"));
  EXPECT_TRUE(assembler_.last_batch_advances());
}

TEST_F(CanonicalBatchAssemblerTest, AnEventWithEveryMemberWritesTheGoldenShape) {
  // Sets the optional members one by one so that the golden file pins the name and form of each.
  // It is a user message because only that kind of event can take the stamp added below.
  CanonicalEvent event = UserEvent(5, "look");
  event.record_timestamp = "2023-11-14T22:13:25.000Z";
  event.caused_by = "tool";
  auto usage = std::make_shared<schema::TokenUsage>();
  usage->set_input_tokens(12);
  usage->set_total_tokens(20);
  event.usage = usage;
  event.usage_is_echo = true;
  event.cache_creation_tokens = 4;
  event.vendor_metadata = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"mode", "plan"}, {"shared", "text"}});
  // The key "shared" is in the text map and in the typed map, so the golden file also pins how a
  // key found in both is written.
  event.vendor_metadata_values = std::make_shared<const std::map<std::string, VendorMetadataValue>>(
      std::map<std::string, VendorMetadataValue>{{"depth", int64_t{3}}, {"shared", true}});
  event.attachments = std::make_shared<const std::vector<TranscriptAttachment>>(
      std::vector<TranscriptAttachment>{{Id(6), std::nullopt, "image/png", {1, 2, 3}, Id(5), 1}});
  projector_.script["full"] = ProjectionResult::Of(std::vector<CanonicalEvent>{event});
  const LineStamps stamps = {{8, LineStamp{8, Id(9), "agent-7", false}}};
  const auto batch = Assemble(Raw({"full"}, {8}), &stamps);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(json::Write(batch.events[0]).value(), ContractFixture("canonical_batch_event.every_member.context.json"));
}

TEST(CaptureRuleTest, TheByteEdgesAndUnreadableLines) {
  // The size counts both quotes, so sized(699'050) holds 699,048 letters. It needs at least 2
  // bytes, or the subtraction wraps round.
  auto sized = [](size_t bytes) {
    std::string line = "\"";
    line.append(bytes - 2, 'a');
    line.push_back('"');
    return line;
  };
  // A depth of 3 gives [[[]]], which is valid JSON, so only the nesting decides the outcome.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name;
    std::string line;
    LineCapture capture;
  };
  // Each limit is tested on both sides. A readable line is kept up to 699,050 bytes, undecided
  // from there through 4,194,304 and lost beyond. Text that cannot be parsed is lost at a small
  // size too, yet an empty line is kept, and so is a lone surrogate escape.
  const std::vector<Case> cases = {
      {"empty", "", LineCapture::kKept},
      {"699,050 bytes", sized(699'050), LineCapture::kKept},
      {"699,051 bytes", sized(699'051), LineCapture::kUndecided},
      {"4 MiB", sized(4'194'304), LineCapture::kUndecided},
      {"4 MiB and one byte", sized(4'194'305), LineCapture::kLost},
      {"1000 levels", nested(1000), LineCapture::kKept},
      {"1001 levels", nested(1001), LineCapture::kLost},
      {"bad escape", R"({"a":"\q"})", LineCapture::kLost},
      {"lone surrogate", R"({"a":"\ud800"})", LineCapture::kKept},
      {"not JSON", "{", LineCapture::kLost},
      {"trailing text", "{} x", LineCapture::kLost},
  };
  for (const auto& c : cases) EXPECT_EQ(CaptureRule::Of(c.line), c.capture) << c.name;
}

TEST(CaptureLossLineTest, OnlyATopLevelTypeNamesACaptureLoss) {
  EXPECT_TRUE(CaptureLossLine::Is(R"({"type":"redacted_oversize_line","n":1})"));
  EXPECT_TRUE(CaptureLossLine::Is(R"({"type":"redacted_unparsable_line"})"));
  // The name has to be the value of "type" in an outermost object. Here it stands under another
  // key, and in the next case it is an array element.
  EXPECT_FALSE(CaptureLossLine::Is(R"({"note":"drav_capture_loss"})"));
  EXPECT_FALSE(CaptureLossLine::Is(R"(["drav_capture_loss"])"));
  // The closing brace is missing. The type can be read, but the line is not a whole object, so it
  // does not count.
  EXPECT_FALSE(CaptureLossLine::Is(R"({"type":"drav_capture_loss")"));
  EXPECT_FALSE(CaptureLossLine::Is(R"({"type":"user"})"));
  // Found among other names with underscores, whatever comes before it.
  EXPECT_TRUE(CaptureLossLine::Is(R"({"tool_use_id":"redacted_x","drav_":1,"type":"drav_capture_loss"})"));
  EXPECT_TRUE(CaptureLossLine::Is(R"({"type":"redacted_unparsable_line","parent_tool_use_id":null})"));
  // One letter short, and in the next case one underscore too many: the name must match in full.
  EXPECT_FALSE(CaptureLossLine::Is(R"({"type":"redacted_oversize_lin"})"));
  EXPECT_FALSE(CaptureLossLine::Is(R"({"type":"drav__capture_loss"})"));
}

TEST_F(CanonicalBatchAssemblerTest, ReplayMarksWhatItProjectsAndStopsOnAnUndecidedLine) {
  // With its two quotes the line is 699,102 bytes, just over the size that is kept without asking,
  // so the rule alone leaves it undecided.
  const std::string big = "\"" + std::string(699'100, 'a') + "\"";
  // With no decider there is nobody to settle the line, so the replay stops with false.
  EXPECT_FALSE(assembler_.Replay(big, 0, Time(), nullptr, {}));
  ReplayDecider lost;
  lost.answer = LineCapture::kLost;
  // The decider settles the same line as lost. Replay goes on past it, because a lost line never
  // gave events that would need marking.
  EXPECT_TRUE(assembler_.Replay(big, 0, Time(), &lost, {}));
  EXPECT_TRUE(assembler_.Replay("{", 1, Time(), nullptr, {})) << "a line lost at capture is passed over";
  EXPECT_EQ(projector_.calls, 0);
  EXPECT_TRUE(assembler_.Replay("{}", 2, Time(), nullptr, {}));
  // A replayed event is marked persisted straight away, without an acknowledgement, since replay
  // rebuilds the state left by lines handled earlier.
  EXPECT_TRUE(assembler_.IsPersisted(Id(2)));
  EXPECT_EQ(projector_.begins, 1);
  EXPECT_TRUE(assembler_.last_batch_ids().empty()) << "a replay leaves the last batch alone";
}

// A Claude Code tool input nested `depth` deep, the input the first level.
std::string DeepToolLine(int depth) {
  std::string input = R"({"leaf":true})";
  // The leaf object is level 1 and each turn wraps one more around it, so a depth of 3 gives
  // {"a":{"a":{"leaf":true}}}.
  for (int i = 1; i < depth; ++i) input = R"({"a":)" + input + "}";
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"Deep","input":)" +
         input + "}]}}";
}

// A tool input as deep as a Struct holds gives its event. One level deeper,
// and on past the depth the line reader takes (the line holds four
// containers around the input), the line cannot become events: the batch
// lists it as a capture loss instead of leaving a bare entry.
TEST(CanonicalBatchAssemblerDepthTest, ALineNestedPastWhatTheProjectionHoldsIsACaptureLoss) {
  // The real Claude projector and signal reader are used here because the depth limits under test
  // are theirs and a scripted projector has none.
  const ITranscriptProjection* projector = &ClaudeTranscriptEvents::Instance();
  const ILineSignalReader* reader = &ClaudeLineSignals::Instance();
  const ReplayDecider capture;
  struct Case {
    int depth;
    bool projected;
  };
  // The first three cases sit around the Struct limit. With the four outer containers, kMaxDepth -
  // 4 brings the whole line to exactly kMaxDepth, and kMaxDepth - 3 goes one past it, so the loss
  // must come out the same whether or not the reader can take the line.
  const Case cases[] = {
      {json::kMaxValueDepth - 1, true}, {json::kMaxValueDepth, true}, {json::kMaxValueDepth + 1, false},
      {json::kMaxDepth - 4, false},     {json::kMaxDepth - 3, false}, {500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    CanonicalBatchAssembler assembler{*projector,
                                      *reader,
                                      capture,
                                      "5f0c6a1e2b3d4c5e8f9a0b1c2d3e4f50",
                                      std::nullopt,
                                      "claude",
                                      json::Escaping::kRelaxed};
    const std::string line = DeepToolLine(c.depth);
    auto batch = assembler.Assemble(Raw({line}, {7}), nullptr, Time());
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->lines.size(), 1u);
    EXPECT_EQ(batch->lines[0].number, 7);
    EXPECT_EQ(batch->events.size(), c.projected ? 1u : 0u);
    if (c.projected) {
      EXPECT_FALSE(batch->capture_loss);
      continue;
    }
    ASSERT_TRUE(batch->capture_loss);
    ASSERT_EQ(batch->capture_loss->size(), 1u);
    EXPECT_EQ((*batch->capture_loss)[0].line, 7);
    // The text comes from the decider's LostLine, hence the prefix. The line itself does not go
    // into the batch as it stood.
    EXPECT_EQ((*batch->capture_loss)[0].raw, "lost: " + line);
    EXPECT_TRUE(assembler.last_batch_advances()) << "a capture loss moves the projection on like an event";
  }
}

}  // namespace
}  // namespace drav

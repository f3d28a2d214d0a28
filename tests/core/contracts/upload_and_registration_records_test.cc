// The transcript upload, canonical batch and daemon registration records
// against hand-written golden fixtures, and the pure upload rules.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/contracts/canonical_batch_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/fs/atomic_write.h"
#include "core/fs/shared_read.h"
#include "tests/support/contract_fixtures.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

// Checks the upload, batch and registration records against golden fixtures, and the pure
// functions that decide what is sent and how it is cut. Fixture tests turn a file into a record
// and back under context or hub options, which escape differently. The rule tests build batches in
// memory, mostly through Drain, and follow them through splitting, acknowledgement and MarkSent,
// which belongs after a successful send. The last two tests use a scratch directory to read
// line-based files that contain bad lines.
std::string Fixture(const std::string& name) { return testing_support::ContractFixture(name); }
// Takes the parsed value without checking for failure, so it is meant for literal times known to
// be valid.
json::DateTimeOffset Time(std::string_view text) { return json::DateTimeOffset::Parse(text).value(); }
json::Guid Id(std::string_view text) { return testing_support::GuidOf(text); }
using testing_support::ReadsAndWritesBack;

TEST(TranscriptUploadContractTest, FixturesReadToTheirValuesAndWriteBackByteForByte) {
  const auto full = ReadsAndWritesBack<TranscriptBatch>("transcript_batch.full.context.json", json::ContextOptions());
  // The first line mixes a quote, an angle bracket, a two-byte and a four-byte UTF-8 character,
  // and the second a backslash, so the fixture exercises the escaping. The commit list is present
  // but empty, which is not the same as absent.
  const TranscriptBatch expected_full{
      .session_id = "5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77",
      .agent_id = "agent-1",
      .lines = {"{\"type\":\"user\",\"text\":\"a<b + \xC3\xA9 \xF0\x9F\x98\x80\"}", "plain \\ slash"},
      .line_numbers = std::vector<int32_t>{7, 8},
      .repository = RepositoryPayload{.user_name = "Ada",
                                      .user_email = "ada@example.com",
                                      .remote_url = "git@github.com:acme/widgets.git",
                                      .host = "github.com",
                                      .owner = "acme",
                                      .repo_name = "widgets",
                                      .branch = "main",
                                      .pr_number = 42,
                                      .pr_title = "Fix <widget>",
                                      .pr_url = "https://github.com/acme/widgets/pull/42",
                                      .pr_head_ref = "fix-widget"},
      .vendor = "claude",
      .strict = true,
      .observed_commits = std::vector<ObservedCommit>{},
      .more_follows = true,
      .transcript_path = "/home/ada/.claude/projects/x/s.jsonl"};
  // Compares the whole record, so a member that reads wrongly is caught even though no check names
  // it.
  EXPECT_EQ(full, expected_full);

  // The same kind of line under the hub's relaxed escaping.
  const auto hub = ReadsAndWritesBack<TranscriptBatch>("transcript_batch.hub.json", json::HubOptions());
  // Both fixtures must give the same string for this line: escaping changes the stored text, not
  // the value.
  EXPECT_EQ(hub.lines.at(0), expected_full.lines[0]);
  EXPECT_EQ(hub.observed_commits.value().at(0),
            (ObservedCommit{.sha = "abc123",
                            .owner = "acme",
                            .repo_name = "widgets",
                            .branch = "main",
                            .committed_at = Time("2024-05-01T12:00:00+02:00"),
                            .message = "Add \"x\" + y"}));

  const auto minimal =
      ReadsAndWritesBack<TranscriptBatch>("transcript_batch.minimal.context.json", json::ContextOptions());
  // Naming just the session and one line here means that the remaining members must have come out
  // of the fixture at their defaults.
  EXPECT_EQ(minimal, (TranscriptBatch{.session_id = "s-1", .lines = {"x"}}));

  const auto title =
      ReadsAndWritesBack<SessionTitlePayload>("session_title_payload.context.json", json::ContextOptions());
  // Quotes, an ampersand and backticks are characters an escaping writer may spell differently, so
  // both the value and its written form matter.
  EXPECT_EQ(title.title, "Fix the 'quoted' & `ticked` parts");
  const auto done = ReadsAndWritesBack<WhatsDonePayload>("whats_done_payload.context.json", json::ContextOptions());
  // The four token counts are all different, so two members read into each other's place would
  // break the comparison.
  EXPECT_EQ(done, (WhatsDonePayload{.session_id = "s-1",
                                    .content = "Done:\n- a > b",
                                    .model = "haiku",
                                    .input_tokens = 10,
                                    .output_tokens = 20,
                                    .cache_read_tokens = 30,
                                    .cache_write_tokens = 40}));

  // An error entry read from {} writes every member back, null included.
  const ErrorEntry empty = json::Read<ErrorEntry>("{}").value();
  // The fixture is the written form of an entry read from {}. Reading it back gives the same
  // entry, so for this record null and absent mean the same.
  EXPECT_EQ(json::Write(empty).value(), Fixture("error_entry.context.json"));
  EXPECT_EQ(ReadsAndWritesBack<ErrorEntry>("error_entry.context.json", json::ContextOptions()), empty);
}

TEST(TranscriptUploadContractTest, MembersAreWrittenOrLeftOutAsTheWireRequires) {
  // Null agent id, line numbers and repository are written; a null vendor,
  // commit list and path and false flags are not; an empty commit list is [].
  EXPECT_EQ(json::Write(TranscriptBatch{.session_id = "s", .lines = {}}).value(),
            R"({"session_id":"s","agent_id":null,"lines":[],"line_numbers":null,"repository":null})");
  // Compare with the write above: nullopt leaves observed_commits out, an empty list writes []. A
  // receiver can thus tell "none were seen" from "not stated".
  EXPECT_EQ(json::Write(TranscriptBatch{.session_id = "s", .observed_commits = std::vector<ObservedCommit>{}}).value(),
            R"({"session_id":"s","agent_id":null,"lines":[],"line_numbers":null,"repository":null,)"
            R"("observed_commits":[]})");

  struct Case {
    const char* json;
    const char* failure;  // empty: reads
  };
  // Required means that the member has to be present, not that it has a value: the third text
  // gives null for both and still reads.
  const Case cases[] = {
      {R"({"lines":[]})", "missing required properties including: 'session_id'"},
      {R"({"session_id":"s"})", "missing required properties including: 'lines'"},
      {R"({"session_id":null,"lines":null})", ""},
  };
  for (const Case& c : cases) {
    auto batch = json::Read<TranscriptBatch>(c.json);
    // An empty failure text marks a case that must read, so its first character is already the
    // terminator.
    if (*c.failure == '\0') {
      EXPECT_TRUE(batch) << c.json;
    } else {
      // The ASSERT has to come first, because the next line takes the error out of the result,
      // which exists only when the read failed.
      ASSERT_FALSE(batch) << c.json;
      EXPECT_NE(batch.error().message.find(c.failure), std::string::npos) << batch.error().message;
    }
  }
  auto commit = json::Read<ObservedCommit>(R"({"sha":"a"})");
  ASSERT_FALSE(commit);
  // With sha given, the error has to name message, the other required member.
  EXPECT_NE(commit.error().message.find("'message'"), std::string::npos);

  // An acknowledgement without a number reads as 0. A bare null or a fractional number is refused
  // instead of being turned into 0 or rounded.
  EXPECT_EQ(json::Read<TranscriptBatchAck>("{}").value().next_line_number, 0);
  EXPECT_FALSE(json::Read<TranscriptBatchAck>("null"));
  EXPECT_FALSE(json::Read<TranscriptBatchAck>(R"({"next_line_number":1.5})"));
}

// Builds a batch of equal lines with consecutive source numbers: Drain(3, 10, 40) gives three
// ten-byte lines numbered 40, 41 and 42. Repository, vendor and commits are filled in so that the
// split tests can see which parts carry them.
TranscriptBatch Drain(size_t count, size_t line_bytes, int32_t first_number = 1) {
  // The number list starts empty, not null, because the loop pushes into it through the optional.
  // A drain of zero lines therefore still has a list.
  TranscriptBatch batch{.session_id = "s", .agent_id = "a", .line_numbers = std::vector<int32_t>{}};
  batch.repository = RepositoryPayload{.owner = "acme"};
  batch.vendor = "claude";
  batch.observed_commits = std::vector<ObservedCommit>{{.sha = "c1", .message = "m"}};
  for (size_t i = 0; i < count; ++i) {
    batch.lines.push_back(std::string(line_bytes, 'x'));
    batch.line_numbers->push_back(first_number + static_cast<int32_t>(i));
  }
  return batch;
}

// Reduces a split to its line counts in order, so that 250 short lines compare as {100, 100, 50}.
std::vector<size_t> PartSizes(const TranscriptSplit& split) {
  std::vector<size_t> sizes;
  for (const auto& part : split.parts) sizes.push_back(part.lines.size());
  return sizes;
}

// Covers both limits and their edges, then checks in every case how the batch's other members are
// spread over the parts.
TEST(TranscriptSplitTest, CutsAtOneHundredLinesAndFourMebibytes) {
  struct Case {
    size_t lines;
    size_t line_bytes;
    // Expected number of lines in each part, in sending order.
    std::vector<size_t> parts;
  };
  // Both limits are inclusive: 100 lines stay together and the 101st starts a new part. Four lines
  // of 1,048,576 bytes add up to 4,194,304, exactly the byte limit, so the fifth moves on; nothing
  // is added for separators. A drain without lines still yields one empty part, which can carry
  // the repository and commits.
  const Case cases[] = {
      {0, 0, {0}},
      {100, 10, {100}},
      {101, 10, {100, 1}},
      {250, 10, {100, 100, 50}},
      {5, 1'048'576, {4, 1}},  // the first part is exactly kMaxBatchBytes
      {2, kMaxBatchBytes, {1, 1}},
  };
  for (const Case& c : cases) {
    const TranscriptBatch drain = Drain(c.lines, c.line_bytes);
    auto split = SplitTranscriptBatch(drain);
    ASSERT_TRUE(split);
    EXPECT_EQ(PartSizes(*split), c.parts) << c.lines << " lines of " << c.line_bytes;
    EXPECT_TRUE(split->oversize_lines.empty());
    // Runs on across the parts instead of restarting, so a lost, repeated or reordered line shows
    // up. With 101 lines the second part must hold number 101.
    int32_t next_number = 1;
    for (size_t p = 0; p < split->parts.size(); ++p) {
      const TranscriptBatch& part = split->parts[p];
      // Repository facts travel on the first part alone, while commits, agent and vendor below are
      // repeated on every part.
      EXPECT_EQ(part.repository.has_value(), p == 0);
      // True for each part except the last, so the receiver can tell when the drain is complete. A
      // drain that fits in one part leaves it false.
      EXPECT_EQ(part.more_follows, p + 1 < split->parts.size());
      EXPECT_EQ(part.observed_commits, drain.observed_commits);
      EXPECT_EQ(part.agent_id, drain.agent_id);
      EXPECT_EQ(part.vendor, drain.vendor);
      // Lines and numbers are matched by index, so every part needs as many numbers as lines.
      ASSERT_EQ(part.line_numbers->size(), part.lines.size());
      // The increment is safe inside the macro, because EXPECT_EQ evaluates its arguments once.
      for (int32_t n : *part.line_numbers) EXPECT_EQ(n, next_number++);
    }
  }
}

TEST(TranscriptSplitTest, AnOversizeLineGoesAsTheMarkerAndTheRestStillGoes) {
  TranscriptBatch drain = Drain(3, 10, 40);
  // One byte over the limit. A line of exactly kMaxBatchBytes still goes through unchanged, as the
  // last case of the previous test shows.
  drain.lines[1] = std::string(kMaxBatchBytes + 1, 'y');
  auto split = SplitTranscriptBatch(drain);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->parts.size(), 1u);
  // The marker takes the place of the long line, so its neighbours keep their positions and the
  // numbering has no gap.
  EXPECT_EQ(split->parts[0].lines,
            (std::vector<std::string>{drain.lines[0], std::string(kOversizeLineMarker), drain.lines[2]}));
  EXPECT_EQ(split->parts[0].line_numbers, (std::vector<int32_t>{40, 41, 42}));
  // Oversize lines are reported by source number, here 41, not by their index 1 in the batch.
  EXPECT_EQ(split->oversize_lines, std::vector<int32_t>{41});
}

TEST(TranscriptSplitTest, RefusesLinesWithoutTheirNumbers) {
  TranscriptBatch drain = Drain(2, 10);
  drain.line_numbers->pop_back();
  // Two ways to break the pairing: two lines with one number, and a line with no number list at
  // all. Both must give the same error, and no partial split comes back.
  for (const TranscriptBatch& bad : {drain, TranscriptBatch{.session_id = "s", .lines = {"x"}}}) {
    auto split = SplitTranscriptBatch(bad);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message, "Every captured line requires its source line number.");
    EXPECT_EQ(split.error().subject, "batch");
  }
}

TEST(TranscriptSendRulesTest, NextLineAndDrainStop) {
  // Ten lines numbered 10 to 19, so a receiver that took the whole batch would ask for 20 next.
  TranscriptBatch cursor = Drain(10, 1, 10);
  cursor.vendor = "cursor";
  EXPECT_TRUE(SendsAcknowledged(cursor));
  EXPECT_TRUE(DrainStopsAfter(cursor, {.next_line_number = 15}));
  // The edge case: asking for 19 means that the last line was not taken, so the drain stops. With
  // 20 everything was taken and it may go on.
  EXPECT_TRUE(DrainStopsAfter(cursor, {.next_line_number = 19}));
  EXPECT_FALSE(DrainStopsAfter(cursor, {.next_line_number = 20}));
  EXPECT_EQ(NextLineAfterSend(cursor, TranscriptBatchAck{.next_line_number = 15}), 15);

  const TranscriptBatch other = Drain(5, 1, 40);
  EXPECT_FALSE(SendsAcknowledged(other));
  // Without an acknowledgement the position follows the last line sent: numbers 40 to 44 give 45.
  EXPECT_EQ(NextLineAfterSend(other, std::nullopt), 45);
  // With no lines there is no last number to add to, so the answer is 0, whether the number list
  // is missing or merely empty.
  EXPECT_EQ(NextLineAfterSend(TranscriptBatch{.session_id = "s"}, std::nullopt), 0);
  EXPECT_EQ(NextLineAfterSend(Drain(0, 1), std::nullopt), 0);
}

TEST(TranscriptSendRulesTest, RepositoryFactsAndCommitsCountAsSentOnlyAfterASuccessfulSend) {
  const RepositoryPayload sent{.user_email = "a@x", .owner = "acme", .repo_name = "w", .branch = "main"};
  // Differs from the sent facts in email and host, and neither is reason enough to send the
  // repository again. The pull request number set on the next copy is.
  RepositoryPayload email_only = sent;
  email_only.user_email = "b@x";
  email_only.host = "gitlab.com";
  RepositoryPayload new_pr = sent;
  new_pr.pr_number = 7;
  EXPECT_TRUE(ShouldAttachRepository(sent, std::nullopt));
  EXPECT_FALSE(ShouldAttachRepository(email_only, sent));
  EXPECT_TRUE(ShouldAttachRepository(new_pr, sent));
  // Having no current facts does not count as a change, so nothing is attached even though facts
  // were sent before.
  EXPECT_FALSE(ShouldAttachRepository(std::nullopt, sent));

  const ObservedCommit c1{.sha = "c1", .message = "one"};
  const ObservedCommit c2{.sha = "c2", .message = "two"};
  TranscriptSideFacts facts{.pending_commits = {c1, c2}};
  TranscriptBatch part{.session_id = "s", .repository = new_pr};
  // The list is derived from the pending commits without removing them. They leave the pending
  // list in MarkSent, not when the part is built.
  part.observed_commits = ObservedCommitsFor(CommitCoverage::kConfirmed, false, facts.pending_commits);
  // A send that failed leaves everything pending: the caller does not mark.
  EXPECT_EQ(facts.pending_commits.size(), 2u);
  EXPECT_TRUE(ShouldAttachRepository(new_pr, facts.last_sent_repository));
  // A copy of the commits (not the same objects) leaves by value.
  TranscriptBatch copy = part;
  // Works from what the part carried: its commits are taken out of the pending list and its
  // repository becomes the one last sent. Calling this before the send is known to have succeeded
  // would drop commits that never arrived.
  facts.MarkSent(copy);
  EXPECT_TRUE(facts.pending_commits.empty());
  EXPECT_EQ(facts.last_sent_repository, new_pr);
  // The same facts that had to be attached before the send are now known to be sent, so they are
  // not attached again.
  EXPECT_FALSE(ShouldAttachRepository(new_pr, facts.last_sent_repository));
}

TEST(TranscriptSendRulesTest, ObservedCommitsFollowTheObservation) {
  const std::vector<ObservedCommit> pending{{.sha = "c1", .message = "one"}};
  const std::vector<ObservedCommit> none;
  using V = std::optional<std::vector<ObservedCommit>>;
  struct Case {
    CommitCoverage coverage;
    bool subagent;
    // A reference, so the list it names must outlive the table. Both lists are locals declared
    // above it.
    const std::vector<ObservedCommit>& pending;
    V expected;
  };
  // Without coverage nothing is stated, even with commits pending. Confirmed coverage gives a list
  // even when it is empty, while lapsed coverage gives one only if commits are pending. A subagent
  // does not report the pending commits: it states an empty list when confirmed and nothing when
  // lapsed.
  const Case cases[] = {
      {CommitCoverage::kNotCovered, false, pending, std::nullopt},
      {CommitCoverage::kConfirmed, true, pending, V(none)},
      {CommitCoverage::kLapsed, true, pending, std::nullopt},
      {CommitCoverage::kConfirmed, false, pending, V(pending)},
      {CommitCoverage::kLapsed, false, pending, V(pending)},
      {CommitCoverage::kConfirmed, false, none, V(none)},
      {CommitCoverage::kLapsed, false, none, std::nullopt},
  };
  for (const Case& c : cases) {
    // The enumeration is cast to int so that a failing case can be identified in the output.
    EXPECT_EQ(ObservedCommitsFor(c.coverage, c.subagent, c.pending), c.expected)
        << static_cast<int>(c.coverage) << " subagent " << c.subagent;
  }
  // An empty commit list is a statement but not worth a send of its own. A repository is, even one
  // with no facts filled in, because presence is what counts.
  EXPECT_FALSE(HasSomethingToSend(TranscriptBatch{.session_id = "s", .observed_commits = V(none)}));
  EXPECT_TRUE(HasSomethingToSend(TranscriptBatch{.session_id = "s", .observed_commits = V(pending)}));
  EXPECT_TRUE(HasSomethingToSend(TranscriptBatch{.session_id = "s", .repository = RepositoryPayload{}}));
}

TEST(CanonicalBatchContractTest, FixturesReadToTheirValuesAndWriteBackByteForByte) {
  const auto batch =
      ReadsAndWritesBack<CanonicalTranscriptBatch>("canonical_batch.context.json", json::ContextOptions());
  ASSERT_EQ(batch.events.size(), 2u);
  const CanonicalBatchEvent& first = batch.events[0];
  // Kept with its number as written; the escape is redone on output.
  EXPECT_EQ(first.payload.text(), R"({"text":"hi <3","n":1.50})");
  // Find gives a pointer to the element, and text() is the JSON as written, so the number 3 is
  // compared as text.
  EXPECT_EQ(first.vendor_metadata.value().Find("turn")->text(), "3");
  // The attachment has data of zero length, which is kept apart from having no data.
  EXPECT_EQ(first.attachments.value().at(0).data, json::Bytes{});
  EXPECT_EQ(first.stamp, (CanonicalBatchStamp{.dispatch_id = Id("bbbbbbbb-cccc-dddd-eeee-ffffffffffff"),
                                              .agent_id = "agent-1"}));
  // A line typed locally carries just the flag, without a dispatch or agent id.
  EXPECT_EQ(batch.events[1].stamp, CanonicalBatchStamp{.local = true});
  EXPECT_EQ(batch.capture_loss.value().at(0).raw, R"({"type":"drav_capture_loss"})");
  // The record holds nothing but its number, which is 2 at index 1, so the remaining members must
  // be at their defaults.
  EXPECT_EQ(batch.lines[1], CanonicalBatchLine{.number = 2});

  const auto hub = ReadsAndWritesBack<CanonicalTranscriptBatch>("canonical_batch.hub.json", json::HubOptions());
  EXPECT_EQ(hub.titles.value().at(0).title, "Caf\xC3\xA9 <3 + \xF0\x9F\x98\x80");

  // The fewest members a batch writes; an absent format reads as 1.
  EXPECT_EQ(json::Write(CanonicalTranscriptBatch{.session_id = "s", .vendor = "claude"}).value(),
            R"({"format":1,"session_id":"s","vendor":"claude","lines":[],"events":[]})");
  EXPECT_EQ(json::Read<CanonicalTranscriptBatch>(R"({"session_id":"s","vendor":"claude","lines":[],"events":[]})")
                .value()
                .format,
            1);
  // The line number is not required on reading and falls back to 0.
  EXPECT_EQ(json::Read<CanonicalBatchLine>("{}").value().number, 0);

  // An event with only its required members writes exactly those five.
  const CanonicalBatchEvent bare{.type = "T", .payload = json::ParseElement("{}").value()};
  EXPECT_EQ(json::Write(bare).value(),
            R"({"type":"T","payload":{},"event_id":"00000000-0000-0000-0000-000000000000","line":0,)"
            R"("timestamp":"0001-01-01T00:00:00+00:00"})");
  // An empty list turns into nullopt, so an event without attachments leaves the member out
  // instead of writing [].
  EXPECT_EQ(AttachmentsOrNull({}), std::nullopt);

  // An attachment's data, name and type are each written as null when
  // absent, and null reads back as absent; empty data stays empty data.
  struct AttachmentCase {
    // Doubles as input and expected output, since the data must be written back with the same
    // spelling.
    std::string data_json;
    std::optional<json::Bytes> data;
  };
  // Everything up to the value of data, which is the last member, so a case just appends its own
  // value and a closing brace.
  const std::string head =
      R"({"id":"11111111-2222-3333-4444-555555555555","message_id":"66666666-7777-8888-9999-aaaaaaaaaaaa",)"
      R"("block_index":2,"file_name":null,"content_type":null,"data":)";
  // Null, the empty string and base64 text are the three states: no data, zero bytes, and the
  // bytes 1, 2, 3.
  for (const AttachmentCase& c : {AttachmentCase{"null", std::nullopt}, AttachmentCase{R"("")", json::Bytes{}},
                                  AttachmentCase{R"("AQID")", json::Bytes{{1, 2, 3}}}}) {
    // Adds the case's JSON to any failure in this iteration, including those whose own message
    // does not show it.
    SCOPED_TRACE(c.data_json);
    const Result<CanonicalBatchAttachment> read = json::Read<CanonicalBatchAttachment>(head + c.data_json + "}");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->data, c.data);
    EXPECT_EQ(read->block_index, 2);
    EXPECT_EQ(json::Write(*read).value(), head + c.data_json + "}");
    // Held in an event, copied and freed with it.
    CanonicalBatchEvent event{.type = "T", .payload = json::ParseElement("{}").value()};
    // Two entries make the event own a real list, so the copy below has more than one element to
    // duplicate.
    event.attachments = AttachmentsOrNull({*read, *read});
    const CanonicalBatchEvent copy = event;
    EXPECT_EQ(copy, event);
    // The closing bracket in the search text ties the match to the last attachment, which proves
    // that the copy kept it at the end of the list.
    EXPECT_NE(json::Write(copy).value().find(R"("data":)" + c.data_json + "}]"), std::string::npos);
  }
}

TEST(CanonicalBatchContractTest, RepliesAndStamps) {
  // An absent format and format 2 both mean no. The sender has to see the one format it writes, 1,
  // before it uses canonical batches.
  EXPECT_FALSE(TakesCanonicalBatches(json::Read<CanonicalCapabilities>("{}").value()));
  EXPECT_FALSE(TakesCanonicalBatches(json::Read<CanonicalCapabilities>(R"({"canonical_format":2})").value()));
  EXPECT_TRUE(TakesCanonicalBatches(json::Read<CanonicalCapabilities>(R"({"canonical_format":1})").value()));
  EXPECT_EQ(json::Read<CanonicalSendResult>("{}").value(), CanonicalSendResult{});

  const json::Guid dispatch = Id("bbbbbbbb-cccc-dddd-eeee-ffffffffffff");
  struct Case {
    LineStamp stamp;
    std::optional<CanonicalBatchStamp> expected;
  };
  // A stamp comes from exactly one of two shapes: a dispatch id with a non-empty agent id, or the
  // local flag alone. Mixtures such as local plus an agent id give no stamp, as do half-filled
  // pairs and a default dispatch id, so contradictory origins are not guessed at.
  const Case cases[] = {
      {{.dispatch_id = dispatch, .agent_id = "a"}, CanonicalBatchStamp{.dispatch_id = dispatch, .agent_id = "a"}},
      {{.is_local = true}, CanonicalBatchStamp{.local = true}},
      {{.dispatch_id = dispatch, .agent_id = "a", .is_local = true}, std::nullopt},
      {{.dispatch_id = dispatch, .agent_id = ""}, std::nullopt},
      {{.dispatch_id = dispatch}, std::nullopt},
      {{.dispatch_id = json::Guid{}, .agent_id = "a"}, std::nullopt},
      {{.agent_id = "a", .is_local = true}, std::nullopt},
      // Typed by the person means no agent id at all, not an empty one.
      {{.agent_id = "", .is_local = true}, std::nullopt},
      {{}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(StampFor(cases[i].stamp), cases[i].expected) << i;
  // The absent ids are left out of the written stamp, not written as null.
  EXPECT_EQ(json::Write(*StampFor({.is_local = true})).value(), R"({"local":true})");
}

TEST(DaemonRegistrationContractTest, FixturesReadToTheirValuesAndWriteBackByteForByte) {
  const auto connect = ReadsAndWritesBack<DaemonConnect>("daemon_connect.hub.json", json::HubOptions());
  EXPECT_EQ(connect.live_agents.value().at(0),
            (LiveAgentInfo{.id = "agent-1",
                           .kind = "Default",
                           .created_at = Time("2024-05-01T10:00:00+00:00"),
                           .activity_seq = 1,
                           .idle_for_ms = 0,
                           .turn_in_flight = false}));
  EXPECT_EQ(connect.unresolved_startup_candidates.value().at(0).reason,
            StartupCandidateUnresolvedReason::kLegacyUnresolvable);
  EXPECT_EQ(connect.startup_discovery, StartupDiscovery{.marker_scan_state = MarkerScanState::kNotApplicable});
  // Find returns a pointer to the list kept under that vendor name. The label mixes markup
  // characters and a non-ASCII letter to test the hub's escaping.
  EXPECT_EQ(connect.vendor_models.value().Find("Claude")->at(0).label, "Opus <4.1> + \xC3\xA9");
  // An empty predecessor id has to survive as an empty string and not turn into an absent one.
  EXPECT_EQ(connect.resuming_agents.value().at(0).predecessor_instance_id, "");

  const auto report = ReadsAndWritesBack<DaemonStatusReport>("daemon_status_report.hub.json", json::HubOptions());
  // The two counters have different values, so reading one into the other's place would be
  // noticed.
  EXPECT_EQ(report.last_processed_seq, 4);
  EXPECT_EQ(report.highest_accepted_seq, 5);
  // The middle bytes are U+2028, the line separator, which JSON writers often escape; the nonce
  // must come back with it intact.
  EXPECT_EQ(report.echo_nonce, "n-\xE2\x80\xA8-1");
  EXPECT_EQ(report.harness_inventory.value().declined, std::vector<std::string>{"codex"});

  const auto update =
      ReadsAndWritesBack<DaemonCapabilitiesUpdate>("daemon_capabilities_update.hub.json", json::HubOptions());
  // The key is a whole phrase with spaces and must be found exactly as written.
  EXPECT_EQ(update.vendor_models_by_account.value().Find("codex account acct-1")->at(0).value, "gpt-5");
}

TEST(DaemonRegistrationContractTest, RegistrationShapeAndConstants) {
  DaemonConnect connect = DaemonConnectConstants();
  const std::string text = json::Write(connect, json::HubOptions()).value();
  // Every one of the 46 members, null included, in table order.
  ASSERT_TRUE(json::ParseElement(text));
  // Counts the colons at depth 1, where the members of the outer object sit: {"a":1,"b":{"c":2}}
  // gives 2, since the inner colon is at depth 2. Quotes are not tracked, so the count relies on
  // the constants holding no colons or brackets inside their text values.
  size_t members = 0;
  for (size_t depth = 0, i = 0; i < text.size(); ++i) {
    if (text[i] == '{' || text[i] == '[') ++depth;
    if (text[i] == '}' || text[i] == ']') --depth;
    if (depth == 1 && text[i] == ':') ++members;
  }
  EXPECT_EQ(members, 46u) << text;
  // When the text is missing, find returns npos, which is larger than any size, so the comparison
  // fails. Searching for both members together also fixes their order.
  EXPECT_LT(text.find(R"("highest_accepted_seq":null,"last_processed_seq":null)"), text.size());
  EXPECT_LT(text.find(R"("eval_protocol_version":2)"), text.size());
  EXPECT_LT(text.find(R"("acp_presets":["explore","edit","auto"])"), text.size());
  EXPECT_LT(text.find(R"("headless_vendors":[])"), text.size());
  // The brace after null pins capabilities as the last member of the object.
  EXPECT_LT(text.find(R"("capabilities":null})"), text.size());
  EXPECT_TRUE(connect.supports_sequenced_commands && connect.supports_input_acks && connect.supports_deny_message);
  // A registration built without naming the protocol speaks version 1.
  EXPECT_EQ(DaemonConnect{}.eval_protocol_version, 1);

  // With neither capability the result is nullopt rather than an empty list. With both, steering
  // comes before compact.
  EXPECT_EQ(CapabilityTokens(false, false), std::nullopt);
  EXPECT_EQ(CapabilityTokens(true, true), (std::vector<std::string>{"steering/1", "compact/1"}));
  EXPECT_EQ(CapabilityTokens(false, true), (std::vector<std::string>{"compact/1"}));

  connect.max_agents = 3;
  connect.capabilities = CapabilityTokens(true, false);
  // Derives the update from the registration, so the values set just above must appear in it
  // unchanged.
  const DaemonCapabilitiesUpdate update = CapabilitiesUpdateOf(connect);
  EXPECT_EQ(update.max_agents, 3);
  EXPECT_EQ(update.capabilities, connect.capabilities);

  const std::string report = json::Write(DaemonStatusReport{}, json::HubOptions()).value();
  // The status report writes these two counters in the opposite order to the registration, so the
  // two layouts cannot be shared.
  EXPECT_LT(report.find(R"("last_processed_seq":null,"highest_accepted_seq":null)"), report.size());
}

TEST(DaemonRegistrationContractTest, EnumerationsReadTheirWireNamesAndNumbersOnly) {
  struct Case {
    const char* json;
    std::optional<AgentLiveness> expected;
  };
  // Wire names match by exact case, so the capitalised spellings are refused, while the number 3
  // is accepted as the same value as "not_found".
  const Case cases[] = {
      {R"("not_found")", AgentLiveness::kNotFound}, {"3", AgentLiveness::kNotFound},
      {R"("live")", AgentLiveness::kLive},          {R"("NotFound")", std::nullopt},
      {R"("LIVE")", std::nullopt},                  {R"("dead")", AgentLiveness::kDead},
  };
  for (const Case& c : cases) {
    auto liveness = json::Read<AgentLiveness>(c.json);
    // Folds a failed read into nullopt, so that accepted and refused texts can share one table.
    EXPECT_EQ(liveness ? std::optional(*liveness) : std::nullopt, c.expected) << c.json;
  }
  EXPECT_EQ(json::Write(AgentLiveness::kQuarantined).value(), R"("quarantined")");
  // Null is accepted when the caller asks for an optional. The bare record below refuses it, so
  // whether null is allowed depends on the requested type.
  EXPECT_EQ(json::Read<std::optional<AgentLiveness>>("null").value(), std::nullopt);
  EXPECT_FALSE(json::Read<StartupDiscovery>("null"));
  EXPECT_EQ(json::Read<std::optional<StartupDiscovery>>("null").value(), std::nullopt);
  // The exact spelling of names also applies to an enumeration inside a record, where a wrong one
  // fails the whole record.
  EXPECT_FALSE(json::Read<StartupDiscovery>(R"({"marker_scan_state":"NotApplicable"})"));
  EXPECT_FALSE(json::Read<StatusReportRequest>("null"));
  EXPECT_EQ(json::Read<std::optional<DaemonCapabilitiesUpdateResponse>>("null").value(), std::nullopt);
}

// Adds nothing to its base. It gives the file tests their own suite name and the scratch directory
// root_.
class ContractFileTest : public testing_support::ScratchDirTest {};

TEST_F(ContractFileTest, CommitJournalLinesReadOnPastABadOne) {
  const std::string path = (root_ / "commits.jsonl").string();
  // The fixture is copied to disk and read back through the file helpers, so the line reader gets
  // its text from a real file.
  ASSERT_TRUE(WriteFileAtomic(path, Fixture("commits.jsonl")));
  const std::string text = SharedFileText::ReadAllTextShared(path).value();
  const JsonLines<ObservedCommit> journal = ReadObservedCommitLines(text);
  ASSERT_EQ(journal.records.size(), 2u);
  EXPECT_EQ(journal.records[0].sha, "a1");
  EXPECT_EQ(journal.records[0].committed_at, Time("2024-05-01T12:00:00+02:00"));
  EXPECT_EQ(journal.records[1].sha, "a3");
  // Bad lines are collected beside the good ones with their position, and reading goes on after
  // them, so one damaged line does not hide the rest of the journal.
  ASSERT_EQ(journal.failures.size(), 2u);
  EXPECT_EQ(journal.failures[0].line_index, 2u);
  EXPECT_NE(journal.failures[0].error.message.find("'message'"), std::string::npos);
  EXPECT_EQ(journal.failures[1].line_index, 3u);
  // The position is relative to the line itself: it says LineNumber 0 although the line has index
  // 3, because lines are parsed one at a time. To find the damage in the file, use line_index.
  EXPECT_NE(journal.failures[1].error.message.find("LineNumber: 0 | BytePositionInLine:"), std::string::npos);
  // The unfinished last line waits for its line feed.
  EXPECT_EQ(text.substr(journal.consumed), R"({"sha":"a4","message":"partial")");
}

TEST_F(ContractFileTest, TranscriptSpoolLinesReadBackAsWritten) {
  const std::string path = (root_ / "spool.jsonl").string();
  ASSERT_TRUE(WriteFileAtomic(path, Fixture("transcript_spool.jsonl")));
  const std::string text = SharedFileText::ReadAllTextShared(path).value();
  const JsonLines<TranscriptBatch> spool = ReadTranscriptBatchLines(text);
  ASSERT_EQ(spool.records.size(), 2u);
  ASSERT_EQ(spool.failures.size(), 1u);
  // The index counts from zero, so 1 is the second line, the same one that the loop at the end
  // skips.
  EXPECT_EQ(spool.failures[0].line_index, 1u);
  EXPECT_NE(spool.failures[0].error.message.find("'session_id'"), std::string::npos);
  EXPECT_TRUE(spool.records[0].strict);
  // Everything is consumed, the failed line included, so a later read would not meet that line
  // again.
  EXPECT_EQ(spool.consumed, text.size());
  // What reads writes back as it was stored.
  std::string rewritten;
  for (size_t i = 0; i < spool.records.size(); ++i) rewritten += json::Write(spool.records[i]).value() + "\n";
  std::istringstream lines(text);
  std::string line, expected;
  // Rebuilds the expected text from the stored lines without the refused one. Comparing complete
  // text shows that the good records keep both their order and their exact spelling.
  for (int i = 0; std::getline(lines, line); ++i) {
    if (i != 1) expected += line + "\n";
  }
  EXPECT_EQ(rewritten, expected);
}

}  // namespace
}  // namespace drav

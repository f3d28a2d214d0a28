#include "daemon/acp/runtime/acp_transcript_forwarder.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/spawn.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;

AcpEventEnvelope ForwarderEnvelope(std::string kind, std::optional<std::string> item = std::nullopt,
                                   bool ephemeral = false, std::optional<std::string> text = std::nullopt) {
  AcpEventEnvelope envelope;
  envelope.kind = std::move(kind);
  envelope.item_id = std::move(item);
  envelope.ephemeral = ephemeral;
  envelope.text = std::move(text);
  return envelope;
}

// An envelope whose size estimate is exactly `bytes` (at least the overhead).
AcpEventEnvelope SizedEnvelope(size_t bytes, bool ephemeral) {
  AcpEventEnvelope envelope = ForwarderEnvelope("ab", std::nullopt, ephemeral);
  envelope.text = std::string(bytes - 1024 - 2, 'x');
  return envelope;
}

std::vector<int64_t> Seqs(const std::vector<AcpEventEnvelope>& batch) {
  std::vector<int64_t> seqs;
  for (const AcpEventEnvelope& envelope : batch) seqs.push_back(envelope.seq);
  return seqs;
}

// A forwarder over a real channel, with the server's answers scripted. When
// no answer is scripted the server accepts and persists the whole batch.
class ForwarderRig final : private IAcpBatchSender {
 public:
  explicit ForwarderRig(bool fake_time = true)
      : clock_(fake_time ? std::unique_ptr<testing_support::ManualClock>(new testing_support::FakeTime())
                         : std::make_unique<testing_support::ManualClock>()),
        channel(io.get_executor(), 2000, ChannelFull::kDropOldest) {}

  std::shared_ptr<AcpTranscriptForwarder> Make(std::optional<int64_t> resume_after = std::nullopt,
                                               AcpTranscriptForwarderOptions options = {}) {
    AcpTranscriptForwarder::Setup setup{.executor = io.get_executor(),
                                        .reader = MakeShared<ChannelEnvelopeReader>(channel),
                                        .logger = Logger("AcpTranscriptForwarder")};
    setup.options = options;
    if (resume_after) {
      setup.resume = true;
      setup.last_acknowledged = *resume_after;
      accepted = *resume_after;
    } else {
      setup.initial_envelope = ForwarderEnvelope("session_started");
    }
    return AcpTranscriptForwarder::Create(std::move(setup), Unowned<IAcpBatchSender>(*this), *clock_).value();
  }

  Result<void> Run(const std::shared_ptr<AcpTranscriptForwarder>& forwarder, CancelToken cancel = {}) {
    return AwaitInTest(io, forwarder->RunAsync(cancel)).value();
  }

  void Write(std::vector<AcpEventEnvelope> envelopes) {
    for (AcpEventEnvelope& envelope : envelopes) channel.TryWrite(std::move(envelope));
  }

  std::vector<std::chrono::milliseconds> Waits() const {
    return static_cast<testing_support::FakeTime&>(*clock_).waits;
  }
  testing_support::ManualClock& Clock() { return *clock_; }

  // Runs the loop until `done` holds; false when it never did.
  template <typename Condition>
  bool PumpUntil(Condition done) {
    return testing_support::WaitUntil(io, done, std::chrono::seconds(100));
  }

  std::unique_ptr<testing_support::ManualClock> clock_;
  asio::io_context io;
  BoundedChannel<AcpEventEnvelope> channel;
  std::vector<std::vector<AcpEventEnvelope>> sent;
  // What the channel still held at each send.
  std::vector<size_t> queued_at_send;
  std::deque<Result<AcpBatchAck>> answers;
  int64_t accepted = -1;

 private:
  // The server: the next scripted answer, else every non-ephemeral envelope
  // accepted and persisted.
  asio::awaitable<Result<AcpBatchAck>> SendBatchAsync(std::vector<AcpEventEnvelope> batch, CancelToken) override {
    sent.push_back(batch);
    queued_at_send.push_back(channel.Count());
    if (!answers.empty()) {
      Result<AcpBatchAck> answer = answers.front();
      answers.pop_front();
      co_return answer;
    }
    for (const AcpEventEnvelope& envelope : batch) {
      if (!envelope.ephemeral) accepted = std::max(accepted, envelope.seq);
    }
    co_return AcpBatchAck{.accepted_seq = accepted, .persisted_seq = accepted};
  }
};

// A server that answers every batch with an empty acknowledgement.
class EmptyAckSender final : public IAcpBatchSender {
 public:
  asio::awaitable<Result<AcpBatchAck>> SendBatchAsync(std::vector<AcpEventEnvelope>, CancelToken) override {
    co_return AcpBatchAck{};
  }
};

AcpBatchAck GapAt(int64_t expected) { return AcpBatchAck{.expected_next_seq = expected}; }

TEST(AcpTranscriptForwarderTest, NumbersAFreshBindingFromItsOpeningEnvelopeAndAResumedOneAfterItsLastAck) {
  {
    ForwarderRig rig;
    rig.Write({ForwarderEnvelope("user_message"), ForwarderEnvelope("assistant_text"),
               ForwarderEnvelope("assistant_text")});
    rig.channel.Complete();
    auto forwarder = rig.Make();
    ASSERT_TRUE(rig.Run(forwarder));
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(rig.sent[0].size(), 1u) << "the opening envelope goes alone";
    EXPECT_EQ(rig.sent[0][0].kind, "session_started");
    EXPECT_EQ(Seqs(rig.sent[0]), std::vector<int64_t>{0});
    EXPECT_EQ(Seqs(rig.sent[1]), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(forwarder->FirstAcceptance().Peek()->value(), true);
    EXPECT_FALSE(forwarder->Stopped());
    EXPECT_TRUE(forwarder->Completed());
    EXPECT_EQ(forwarder->PersistedSeq(), 3);
  }
  {
    ForwarderRig rig;
    rig.Write({ForwarderEnvelope("assistant_text")});
    rig.channel.Complete();
    auto forwarder = rig.Make(41);
    ASSERT_TRUE(rig.Run(forwarder));
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(Seqs(rig.sent[0]), std::vector<int64_t>{42});
    EXPECT_EQ(rig.sent[0][0].kind, "assistant_text");
    EXPECT_EQ(forwarder->FirstAcceptance().Peek()->value(), true);
  }
  {
    // Nothing new after a resume: the server never accepts beyond the old
    // mark, so the binding is never confirmed.
    ForwarderRig rig;
    rig.channel.Complete();
    auto forwarder = rig.Make(41);
    ASSERT_TRUE(rig.Run(forwarder));
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(forwarder->FirstAcceptance().Peek()->value(), false);
  }
}

TEST(AcpTranscriptForwarderTest, AFreshBindingNeedsItsOpeningEnvelope) {
  asio::io_context io;
  BoundedChannel<AcpEventEnvelope> channel(io.get_executor(), 10, ChannelFull::kDropOldest);
  testing_support::ManualClock clock;
  AcpTranscriptForwarder::Setup setup{.executor = io.get_executor(),
                                      .reader = MakeShared<ChannelEnvelopeReader>(channel)};
  const Shared<IAcpBatchSender> sender = MakeShared<EmptyAckSender>();
  auto created = AcpTranscriptForwarder::Create(setup, sender, clock);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, ErrorReason::kArgument);
  EXPECT_NE(created.error().message.find("initialEnvelope"), std::string::npos);
  setup.resume = true;
  setup.last_acknowledged = 3;
  EXPECT_TRUE(AcpTranscriptForwarder::Create(setup, sender, clock));
}

TEST(AcpTranscriptForwarderTest, EphemeralPartialsGiveWayToTheirItemsLaterEnvelopes) {
  struct Case {
    const char* name;
    std::vector<AcpEventEnvelope> drained;
    std::vector<std::string> kept;  // kind:text of what stays
  };
  const Case cases[] = {
      {"final after partials",
       {ForwarderEnvelope("assistant_text", "x", true, "e1"), ForwarderEnvelope("assistant_text", "x", true, "e2"),
        ForwarderEnvelope("assistant_text", "x", false, "final")},
       {"assistant_text:final"}},
      {"partials alone keep the newest",
       {ForwarderEnvelope("assistant_text", "x", true, "e1"), ForwarderEnvelope("assistant_text", "x", true, "e2")},
       {"assistant_text:e2"}},
      {"one partial per kind",
       {ForwarderEnvelope("assistant_text", "x", true, "t1"), ForwarderEnvelope("assistant_thinking", "x", true, "k1"),
        ForwarderEnvelope("assistant_text", "x", true, "t2")},
       {"assistant_thinking:k1", "assistant_text:t2"}},
      {"a partial after its final stays",
       {ForwarderEnvelope("tool_call", "x", false, "final"), ForwarderEnvelope("tool_call", "x", true, "late")},
       {"tool_call:final", "tool_call:late"}},
      {"no item id is never dropped",
       {ForwarderEnvelope("plan", std::nullopt, true, "p1"), ForwarderEnvelope("plan", std::nullopt, true, "p2")},
       {"plan:p1", "plan:p2"}},
      {"other items are untouched",
       {ForwarderEnvelope("assistant_text", "x", true, "x1"), ForwarderEnvelope("assistant_text", "y", false, "y")},
       {"assistant_text:x1", "assistant_text:y"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> kept;
    for (const AcpEventEnvelope& envelope : AcpTranscriptForwarder::DropSupersededEphemerals(c.drained)) {
      kept.push_back(envelope.kind + ":" + envelope.text.value_or(""));
    }
    EXPECT_EQ(kept, c.kept) << c.name;
  }

  // Drained together through the loop: partials take no number, and only the
  // final envelope is sent.
  ForwarderRig rig;
  AcpEventEnvelope partial = ForwarderEnvelope("assistant_text", "x", true, "e");
  partial.seq = 99;
  AcpEventEnvelope streaming = ForwarderEnvelope("assistant_text", "y", true, "streaming");
  streaming.seq = 99;
  rig.Write({partial, partial, partial, ForwarderEnvelope("assistant_text", "x", false, "final"), streaming});
  rig.channel.Complete();
  ASSERT_TRUE(rig.Run(rig.Make()));
  ASSERT_EQ(rig.sent.size(), 2u);
  ASSERT_EQ(rig.sent[1].size(), 2u);
  EXPECT_EQ(rig.sent[1][0].text, "final");
  EXPECT_EQ(rig.sent[1][0].seq, 1);
  EXPECT_EQ(rig.sent[1][1].text, "streaming");
  EXPECT_EQ(rig.sent[1][1].seq, 99) << "an ephemeral envelope keeps the number its producer gave it";
}

TEST(AcpTranscriptForwarderTest, EstimatesCountEscapedCharactersAsSix) {
  struct Case {
    std::string text;
    size_t bytes;
  };
  const Case cases[] = {
      {"", 0},
      {"ab\"cdefg\"h", 20},  // ten characters, two of them quotes
      {"plain text: 100% {ok}", 21},
      {"<&'+\\`", 36},
      {"a\nb", 8},
      {"\xC3\xA9", 6},              // é: one UTF-16 unit
      {"\xF0\x9F\x98\x80", 12},     // an emoji: two UTF-16 units
      {"\xFF", 6},                  // a stray byte
      // Longer texts, whose ASCII is counted a block of sixteen at a time:
      // escapes in the first block and across its end, a character outside
      // ASCII that straddles a block's end, a run of them, a text that ends
      // inside a character.
      {"0123456789abcde\"<fghijklmnopqrstu", 43},
      {std::string(15, 'a') + "\xC3\xA9" + std::string(16, 'b'), 37},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" + std::string(17, '+'), 120},
      {std::string(20, 'x') + "\xF0\x9F", 32},
  };
  for (const Case& c : cases) EXPECT_EQ(AcpTranscriptForwarder::EscapedBytes(c.text), c.bytes) << c.text;

  AcpEventEnvelope envelope = ForwarderEnvelope("tool_call", "item", false, "hi");
  envelope.turn_id = "t";
  envelope.repo_branch = "main";
  EXPECT_EQ(AcpTranscriptForwarder::EstimateBytes(envelope), 1024u + 9 + 4 + 2 + 1 + 4);
}

// Long texts, counted sixteen bytes at a time and many blocks between two
// sums, against a reading character by character: each UTF-16 unit of a
// character outside the plain 87 counts 6.
TEST(AcpTranscriptForwarderTest, EstimatesOfLongTextsCountEveryUtf16Unit) {
  const std::string_view plain =
      " !#$%()*,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}~";
  // Characters with their UTF-8 bytes and their count.
  const std::vector<std::pair<std::string, size_t>> characters = {
      {"a", 1},  {"~", 1},  {" ", 1},  {"\"", 6}, {"&", 6},  {"'", 6},  {"+", 6},  {"<", 6},
      {">", 6},  {"=", 1},  {"?", 1},  {"\\", 6}, {"`", 6},  {"\x7f", 6}, {"\n", 6}, {std::string(1, '\0'), 6},
      {"\xC3\xA9", 6}, {"\xE2\x82\xAC", 6}, {"\xF0\x9F\x98\x80", 12}, {"\xF4\x8F\xBF\xBF", 12}, {"\xEF\xBF\xBF", 6}};
  for (const auto& [text, count] : characters) {
    if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
      ASSERT_EQ(count, plain.find(text[0]) != std::string_view::npos ? 1u : 6u) << text;
    }
  }
  std::mt19937 random(79);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    size_t expected = 0;
    const size_t length = random() % 1200;
    // Mostly plain text, as transcripts are, with runs of one character.
    while (text.size() < length) {
      const auto& [character, count] = characters[random() % 3 == 0 ? random() % characters.size() : 0];
      const size_t run = 1 + random() % 40;
      for (size_t i = 0; i < run; ++i) text += character;
      expected += run * count;
    }
    ASSERT_EQ(AcpTranscriptForwarder::EscapedBytes(text), expected) << "round " << round;
  }
}

// Texts of one character repeated, at the lengths where the counting
// changes hands: the first and last sixteen bytes of a short text, whole
// blocks and the bytes after them, and the sums taken every so many blocks
// of a long text (a text of one character fills its byte lanes fastest).
TEST(AcpTranscriptForwarderTest, EstimatesOfRepeatedCharactersAtEveryBlockBoundary) {
  const std::vector<std::pair<std::string, size_t>> characters = {
      {"a", 1}, {"\"", 6}, {"\n", 6}, {"\xC3\xA9", 6}, {"\xE2\x82\xAC", 6}, {"\xF0\x9F\x98\x80", 12}};
  const size_t lengths[] = {15,  16,  17,  24,   31,   32,   33,   47,   63,   64,   65,    96,    127,
                            128, 129, 191, 192, 255, 256, 8127, 8128, 8129, 8192, 8200, 16256, 16257, 16320,
                            32640, 32641, 32704, 32705, 32768, 40000, 100003};
  for (const auto& [character, count] : characters) {
    for (size_t length : lengths) {
      const size_t repeats = length / character.size();
      std::string text;
      for (size_t i = 0; i < repeats; ++i) text += character;
      EXPECT_EQ(AcpTranscriptForwarder::EscapedBytes(text), repeats * count)
          << repeats << " x " << testing::PrintToString(character);
    }
  }
  // One quote at either end of plain text.
  for (size_t length : lengths) {
    const std::string plain(length, 'a');
    EXPECT_EQ(AcpTranscriptForwarder::EscapedBytes("\"" + plain), length + 6) << length;
    EXPECT_EQ(AcpTranscriptForwarder::EscapedBytes(plain + "\""), length + 6) << length;
  }
}

// The decisions taken on the estimate, one byte either side of a limit: an
// envelope exactly at the transport budget goes as it is and one byte over
// is capped, whatever its last character weighs; two envelopes exactly
// filling a batch go together and one byte more splits them.
TEST(AcpTranscriptForwarderTest, LimitsHoldToTheByteOfTheEstimate) {
  constexpr size_t kLimit = 4096;
  struct Case {
    std::string last;  // the text's last character
    size_t weight;
  };
  const Case cases[] = {{"x", 1}, {"\"", 6}, {"\xC3\xA9", 6}, {"\xF0\x9F\x98\x80", 12}};
  for (const Case& c : cases) {
    for (const size_t over : {size_t{0}, size_t{1}}) {
      AcpEventEnvelope envelope = ForwarderEnvelope("ab");  // the kind weighs 2
      envelope.text = std::string(kLimit - 1024 - 2 - c.weight + over, 'x') + c.last;
      ASSERT_EQ(AcpTranscriptForwarder::EstimateBytes(envelope), kLimit + over);
      const AcpEventEnvelope before = envelope;
      EXPECT_EQ(AcpTranscriptForwarder::CapEnvelope(envelope, kLimit), over == 1) << c.last << " +" << over;
      if (over == 0) EXPECT_EQ(envelope, before);
      if (over == 1) EXPECT_EQ(envelope.text, std::string(kOversizeLineMarker));
    }
  }

  ForwarderRig rig;
  auto forwarder = rig.Make(std::nullopt, {.max_batch_bytes = 2 * kLimit});
  forwarder->AppendPending({SizedEnvelope(kLimit, false), SizedEnvelope(kLimit, false)});
  EXPECT_EQ(forwarder->DequeuePendingBatch().size(), 2u);
  forwarder->AppendPending({SizedEnvelope(kLimit, false), SizedEnvelope(kLimit + 1, false)});
  EXPECT_EQ(forwarder->DequeuePendingBatch().size(), 1u);
  EXPECT_EQ(forwarder->DequeuePendingBatch().size(), 1u);
  // A partial exactly at the batch budget is kept; one byte over, dropped.
  forwarder->AppendPending({SizedEnvelope(2 * kLimit, true), SizedEnvelope(2 * kLimit + 1, true)});
  EXPECT_EQ(forwarder->DequeuePendingBatch().size(), 1u);
  EXPECT_TRUE(forwarder->DequeuePendingBatch().empty());
}

TEST(AcpTranscriptForwarderTest, BatchesStayWithinTheBudgetAndOversizedOnesGoAloneOrNotAtAll) {
  ForwarderRig rig;
  auto forwarder = rig.Make();
  forwarder->AppendPending({SizedEnvelope(200000, false), SizedEnvelope(100000, false)});
  EXPECT_EQ(forwarder->DequeuePendingBatch().size(), 1u);
  EXPECT_EQ(forwarder->DequeuePendingBatch().size(), 1u);
  EXPECT_TRUE(forwarder->DequeuePendingBatch().empty());

  forwarder->AppendPending({SizedEnvelope(400000, false), SizedEnvelope(2000, false)});
  std::vector<AcpEventEnvelope> alone = forwarder->DequeuePendingBatch();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(AcpTranscriptForwarder::EstimateBytes(alone[0]), 400000u);
  EXPECT_EQ(forwarder->DequeuePendingBatch().size(), 1u);

  forwarder->AppendPending({SizedEnvelope(400000, true), SizedEnvelope(2000, false), SizedEnvelope(2000, true)});
  std::vector<AcpEventEnvelope> rest = forwarder->DequeuePendingBatch();
  ASSERT_EQ(rest.size(), 2u) << "the oversized partial is dropped, never sent";
  EXPECT_FALSE(rest[0].ephemeral);

  // Exactly the budget fits.
  forwarder->AppendPending({SizedEnvelope(131072, false), SizedEnvelope(131072, false)});
  EXPECT_EQ(forwarder->DequeuePendingBatch().size(), 2u);
}

// The forwarder takes about a batch's budget from the channel at a time, so
// that what waits stays in the channel, whose owner bounds it and holds the
// agent back, instead of piling up in the forwarder.
TEST(AcpTranscriptForwarderTest, TakesAboutOneBatchBudgetFromTheChannelAtATime) {
  ForwarderRig rig;
  for (int i = 0; i < 10; ++i) rig.Write({SizedEnvelope(100000, false)});
  rig.channel.Complete();
  auto forwarder = rig.Make();
  ASSERT_TRUE(rig.Run(forwarder));
  // Three taken at a time (the third reaches the budget), sent as a batch
  // of two and one of one; the last take holds the tenth alone.
  ASSERT_EQ(rig.sent.size(), 8u);
  EXPECT_EQ(rig.queued_at_send[1], 7u);
  EXPECT_EQ(rig.queued_at_send[3], 4u);
  size_t sent = 0;
  for (size_t i = 1; i < rig.sent.size(); ++i) sent += rig.sent[i].size();
  EXPECT_EQ(sent, 10u);
  EXPECT_EQ(forwarder->PersistedSeq(), 10);
}

// One envelope over the transport budget goes with its largest text as the
// capture-loss marker; a batch the connection refuses as too large goes
// again once, as markers, and is never retried as it was.
TEST(AcpTranscriptForwarderTest, OversizedEnvelopesAndUnsendableBatchesGoAsTheCaptureLossMarker) {
  testing_support::CapturedLog log;
  ForwarderRig rig;
  rig.Write({ForwarderEnvelope("assistant_text", std::nullopt, false, std::string(5 * 1024 * 1024, 'a')),
             ForwarderEnvelope("tool_result", std::nullopt, false, std::string("short"))});
  rig.channel.Complete();
  // The second batch (the two envelopes) is refused as too large once.
  rig.answers.push_back(AcpBatchAck{.accepted_seq = 0, .persisted_seq = 0});
  rig.answers.push_back(Error::Make(ErrorReason::kTooLarge, "The message is too large; it was not sent."));
  auto forwarder = rig.Make();
  ASSERT_TRUE(rig.Run(forwarder));
  ASSERT_EQ(rig.sent.size(), 3u);
  ASSERT_EQ(rig.sent[1].size(), 2u);
  EXPECT_EQ(rig.sent[1][0].text, std::string(kOversizeLineMarker)) << "capped before it was sent";
  EXPECT_EQ(rig.sent[1][1].text, "short");
  EXPECT_TRUE(log.Contains("exceeds the 4194304-byte transport budget"));
  // Sent again as markers, with the same numbers; texts no longer than the
  // marker stay.
  EXPECT_EQ(Seqs(rig.sent[2]), Seqs(rig.sent[1]));
  EXPECT_EQ(rig.sent[2][0].text, std::string(kOversizeLineMarker));
  EXPECT_EQ(rig.sent[2][1].text, "short");
  EXPECT_TRUE(log.Contains("can never be sent"));
  EXPECT_TRUE(rig.Waits().empty()) << "no retry wait for what cannot be sent";
  EXPECT_EQ(forwarder->PersistedSeq(), 2);
}

TEST(AcpTranscriptForwarderTest, AnswersReleaseStopOrResendTheBatch) {
  struct Case {
    const char* name;
    std::vector<AcpBatchAck> answers;  // after the opening envelope's
    bool stopped;
    size_t sends;
    const char* log;
  };
  const Case cases[] = {
      {"accepted to the highest sent", {AcpBatchAck{.accepted_seq = 2, .persisted_seq = 1}}, false, 2, nullptr},
      {"accepted one short", {AcpBatchAck{.accepted_seq = 1, .persisted_seq = 1}}, true, 2,
       "terminal-drop ack (AcceptedSeq=1 < highest-sent=2)"},
      {"rejected", {AcpBatchAck{.rejected = true}}, true, 2, "server returned a rejection ack"},
      {"a gap then acceptance", {GapAt(1), AcpBatchAck{.accepted_seq = 2, .persisted_seq = 2}}, false, 3, nullptr},
  };
  for (const Case& c : cases) {
    ForwarderRig rig;
    testing_support::CapturedLog log;
    rig.Write({ForwarderEnvelope("user_message"), ForwarderEnvelope("assistant_text")});
    rig.channel.Complete();
    rig.answers.push_back(AcpBatchAck{.accepted_seq = 0, .persisted_seq = 0});
    for (const AcpBatchAck& answer : c.answers) rig.answers.push_back(answer);
    auto forwarder = rig.Make();
    ASSERT_TRUE(rig.Run(forwarder)) << c.name;
    EXPECT_EQ(forwarder->Stopped(), c.stopped) << c.name;
    EXPECT_EQ(rig.sent.size(), c.sends) << c.name;
    if (c.log != nullptr) EXPECT_TRUE(log.Contains(c.log)) << c.name;
    if (c.sends == 3) EXPECT_EQ(Seqs(rig.sent[2]), (std::vector<int64_t>{1, 2})) << c.name;
  }
}

TEST(AcpTranscriptForwarderTest, TheSameGapSixTimesStopsAfterOneImmediateAndFourPacedResends) {
  {
    ForwarderRig rig;
    testing_support::CapturedLog log;
    rig.Write({ForwarderEnvelope("assistant_text"), ForwarderEnvelope("assistant_text"),
               ForwarderEnvelope("assistant_text")});
    rig.channel.Complete();
    for (int i = 0; i < 6; ++i) rig.answers.push_back(GapAt(7));
    auto forwarder = rig.Make(6);
    ASSERT_TRUE(rig.Run(forwarder));
    EXPECT_TRUE(forwarder->Stopped());
    ASSERT_EQ(rig.sent.size(), 6u);
    for (const auto& batch : rig.sent) EXPECT_EQ(Seqs(batch), (std::vector<int64_t>{7, 8, 9}));
    EXPECT_EQ(rig.Waits(), (std::vector<std::chrono::milliseconds>{1s, 1s, 1s, 1s}));
    EXPECT_TRUE(log.Contains("gap ack stalled at ExpectedNextSeq=7 for 5 consecutive no-progress resends"));
  }
  {
    // Another gap in between starts the count again.
    ForwarderRig rig;
    rig.Write({ForwarderEnvelope("assistant_text"), ForwarderEnvelope("assistant_text"),
               ForwarderEnvelope("assistant_text")});
    rig.channel.Complete();
    for (int64_t gap : {7, 7, 7, 8, 7, 7, 7, 7, 7}) rig.answers.push_back(GapAt(gap));
    auto forwarder = rig.Make(6);
    ASSERT_TRUE(rig.Run(forwarder));
    EXPECT_FALSE(forwarder->Stopped()) << "the default answer accepted the last resend";
    EXPECT_EQ(rig.sent.size(), 10u);
    EXPECT_EQ(Seqs(rig.sent[4]), (std::vector<int64_t>{8, 9}));
    EXPECT_EQ(rig.Waits().size(), 2u + 4u);
  }
}

TEST(AcpTranscriptForwarderTest, AResendHoldsEveryUnacceptedEnvelopeFromTheGapWhateverTheBudget) {
  {
    ForwarderRig rig;
    rig.Write({ForwarderEnvelope("assistant_text"), ForwarderEnvelope("assistant_text"),
               ForwarderEnvelope("assistant_text")});
    rig.channel.Complete();
    rig.answers = {AcpBatchAck{.accepted_seq = 0}, GapAt(2)};
    ASSERT_TRUE(rig.Run(rig.Make()));
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(Seqs(rig.sent[2]), (std::vector<int64_t>{2, 3}));
  }
  {
    ForwarderRig rig;
    rig.Write({SizedEnvelope(3000, false), SizedEnvelope(2000, true)});
    rig.channel.Complete();
    rig.answers = {AcpBatchAck{.accepted_seq = 0}, GapAt(1)};
    ASSERT_TRUE(rig.Run(rig.Make(std::nullopt, {.max_batch_bytes = 2500})));
    ASSERT_EQ(rig.sent.size(), 4u);
    EXPECT_EQ(Seqs(rig.sent[1]), std::vector<int64_t>{1}) << "over the budget: alone";
    EXPECT_EQ(Seqs(rig.sent[2]), std::vector<int64_t>{1}) << "resent whole";
    ASSERT_EQ(rig.sent[3].size(), 1u);
    EXPECT_TRUE(rig.sent[3][0].ephemeral) << "a partial is sent after the resend, and never resent";
  }
}

TEST(AcpTranscriptForwarderTest, FailedSendsBackOffDoublingToThirtySecondsAndWarnOnce) {
  {
    ForwarderRig rig;
    rig.channel.Complete();
    for (int i = 0; i < 4; ++i) rig.answers.push_back(Error::Make("io", "connection reset"));
    auto forwarder = rig.Make();
    ASSERT_TRUE(rig.Run(forwarder));
    EXPECT_EQ(rig.Waits(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
    EXPECT_EQ(rig.sent.size(), 5u);
    EXPECT_EQ(forwarder->FirstAcceptance().Peek()->value(), true) << "the fifth answer counts as the only one";
  }
  {
    ForwarderRig rig;
    testing_support::CapturedLog log;
    rig.channel.Complete();
    for (int i = 0; i < 8; ++i) rig.answers.push_back(Error::Make("io", "connection reset"));
    ASSERT_TRUE(rig.Run(rig.Make()));
    EXPECT_EQ(rig.Waits(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
    size_t warnings = 0;
    for (const auto& entry : log.Entries()) {
      if (entry.level == LogLevel::kWarning && entry.text.find("keeps failing") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
  }
}

TEST(AcpTranscriptForwarderTest, CancellingDuringARetryEndsNormallyAndReleasesWaiters) {
  ForwarderRig rig(/*fake_time=*/false);
  for (int i = 0; i < 100; ++i) rig.answers.push_back(Error::Make("io", "down"));
  auto forwarder = rig.Make();
  CancelSource cancel;
  std::optional<Result<void>> ran;
  std::optional<Result<std::map<std::string, int64_t>>> persisted;
  Spawn(rig.io.get_executor(), "forwarder", [](auto forwarder, CancelToken token, auto* out) -> asio::awaitable<void> {
    *out = co_await forwarder->RunAsync(token);
  }(forwarder, cancel.Token(), &ran));
  Spawn(rig.io.get_executor(), "waiter", [](auto forwarder, auto* out) -> asio::awaitable<void> {
    *out = co_await forwarder->AwaitPersistedAsync({"u1"}, std::chrono::hours(1), CancelToken());
  }(forwarder, &persisted));
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.Clock().WaiterCount() >= 2; }));
  cancel.Cancel();
  ASSERT_TRUE(rig.PumpUntil([&] { return ran.has_value() && persisted.has_value(); }));
  EXPECT_TRUE(*ran);
  EXPECT_EQ(forwarder->FirstAcceptance().Peek()->value(), false);
  ASSERT_TRUE(*persisted);
  EXPECT_TRUE((*persisted)->empty());
}

TEST(AcpTranscriptForwarderTest, WaitsForStoredUserMessagesUntilTheTimeLimit) {
  ForwarderRig rig(/*fake_time=*/false);
  auto forwarder = rig.Make(9);
  AcpEventEnvelope first = ForwarderEnvelope("user_message", "u1");
  first.seq = 10;
  AcpEventEnvelope second = ForwarderEnvelope("user_message", "u2");
  second.seq = 11;
  forwarder->RecordUserMessage(first);
  forwarder->RecordUserMessage(second);
  forwarder->RecordPersisted(10);

  // One stored, one not: the stored one once the time is up.
  std::optional<Result<std::map<std::string, int64_t>>> partial;
  Spawn(rig.io.get_executor(), "waiter", [](auto forwarder, auto* out) -> asio::awaitable<void> {
    *out = co_await forwarder->AwaitPersistedAsync({"u1", "u2", "u1"}, 5s, CancelToken());
  }(forwarder, &partial));
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.Clock().WaiterCount() >= 1; }));
  EXPECT_FALSE(partial.has_value());
  rig.Clock().Advance(5s);
  ASSERT_TRUE(rig.PumpUntil([&] { return partial.has_value(); }));
  EXPECT_EQ(partial->value(), (std::map<std::string, int64_t>{{"u1", 10}}));

  // A later persisted mark releases a waiter before its limit.
  std::optional<Result<std::map<std::string, int64_t>>> all;
  Spawn(rig.io.get_executor(), "waiter", [](auto forwarder, auto* out) -> asio::awaitable<void> {
    *out = co_await forwarder->AwaitPersistedAsync({"u1", "u2"}, 1h, CancelToken());
  }(forwarder, &all));
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.Clock().WaiterCount() >= 1; }));
  forwarder->RecordPersisted(11);
  ASSERT_TRUE(rig.PumpUntil([&] { return all.has_value(); }));
  EXPECT_EQ(all->value(), (std::map<std::string, int64_t>{{"u1", 10}, {"u2", 11}}));

  // No ids: an empty answer at once.
  EXPECT_TRUE(AwaitInTest(rig.io, forwarder->AwaitPersistedAsync({}, 1h, CancelToken()))->value().empty());

  // A cancelled caller gets "cancelled", not the partial map.
  CancelSource cancel;
  std::optional<Result<std::map<std::string, int64_t>>> cancelled;
  Spawn(rig.io.get_executor(), "waiter", [](auto forwarder, CancelToken token, auto* out) -> asio::awaitable<void> {
    *out = co_await forwarder->AwaitPersistedAsync({"u1", "never"}, 1h, token);
  }(forwarder, cancel.Token(), &cancelled));
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.Clock().WaiterCount() >= 1; }));
  cancel.Cancel();
  ASSERT_TRUE(rig.PumpUntil([&] { return cancelled.has_value(); }));
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().IsCancelled());
}

TEST(AcpTranscriptForwarderTest, RemembersTheFirstNumberOfTheLatestSixtyFourUserMessages) {
  ForwarderRig rig(/*fake_time=*/false);
  auto forwarder = rig.Make(0);
  auto record = [&](const std::string& id, int64_t seq, std::string kind = "user_message", bool ephemeral = false) {
    AcpEventEnvelope envelope = ForwarderEnvelope(std::move(kind), id, ephemeral);
    envelope.seq = seq;
    forwarder->RecordUserMessage(envelope);
  };
  record("m0", 1);
  record("m0", 2);  // a repeat keeps its first number
  record("t", 3, "assistant_text");
  record("e", 4, "user_message", true);
  for (int i = 1; i <= 64; ++i) record("m" + std::to_string(i), 10 + i);
  forwarder->RecordPersisted(1000);
  auto stored = AwaitInTest(rig.io, forwarder->AwaitPersistedAsync({"m0", "m1", "m64", "t", "e"}, 0s, CancelToken()));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, (std::map<std::string, int64_t>{{"m1", 11}, {"m64", 74}}))
      << "the 65th message evicted the first; other kinds and partials are never remembered";

  // Numbers from the loop: the persisted mark and the index work together.
  ForwarderRig live(/*fake_time=*/false);
  AcpEventEnvelope message = ForwarderEnvelope("user_message", "hello");
  message.seq = 500;  // replaced by the forwarder's own number
  live.Write({message});
  live.channel.Complete();
  auto live_forwarder = live.Make();
  ASSERT_TRUE(live.Run(live_forwarder));
  auto found = AwaitInTest(live.io, live_forwarder->AwaitPersistedAsync({"hello"}, 0s, CancelToken()));
  EXPECT_EQ(found->value(), (std::map<std::string, int64_t>{{"hello", 1}}));
}

}  // namespace
}  // namespace drav

#include "core/control/local_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string Lp(std::string_view text) {
  std::string out;
  FrameCodec::AppendLp(out, text);
  return out;
}

TEST(LocalFrameTest, DecodesEachPayloadKindAndWritesItBack) {
  struct Case {
    const char* label;
    uint8_t type;
    std::string payload;
    LocalFrame expected;
    std::string reencoded;  // when it differs from the payload
  };
  LocalFrame resize = LocalFrame::Text(FrameType::kResize, "");
  resize.cols = 80;
  resize.rows = 24;
  LocalFrame exited = LocalFrame::Text(FrameType::kExited, "");
  exited.exit_code = -1;
  LocalFrame started = LocalFrame::Text(FrameType::kRuntimeStarted, "");
  const Case cases[] = {
      {"resize", 4, Bytes({0x00, 0x50, 0x00, 0x18}), resize, ""},
      {"resize, extra bytes ignored", 4, Bytes({0x00, 0x50, 0x00, 0x18, 0x7f}), resize, Bytes({0x00, 0x50, 0x00, 0x18})},
      {"exited", 66, Bytes({0xff, 0xff, 0xff, 0xff}), exited, ""},
      {"runtime started at tick 0", 85, std::string(8, '\0'), started, ""},
      {"hello is text", 15, "{\"a\":1}", LocalFrame::Text(FrameType::kHello, "{\"a\":1}"), ""},
      {"stdin is raw", 3, "{\"a\":1}", LocalFrame::Raw(FrameType::kStdin, "{\"a\":1}"), ""},
      {"invalid UTF-8 text", 67, "a\xff" "b", LocalFrame::Error("a\xEF\xBF\xBD" "b"), "a\xEF\xBF\xBD" "b"},
      {"raw bytes kept", 65, "a\xff" "b", LocalFrame::Raw(FrameType::kStdout, "a\xff" "b"), ""},
      {"empty kinds ignore their payload", 16, "junk", LocalFrame::Text(FrameType::kStatusSubscribe, ""), ""},
  };
  for (const auto& c : cases) {
    auto frame = FrameCodec::Decode(c.type, c.payload);
    ASSERT_TRUE(frame) << c.label << ": " << frame.error().message;
    EXPECT_EQ(*frame, c.expected) << c.label << ": " << frame->ToString();
    auto encoded = FrameCodec::Encode(*frame);
    ASSERT_TRUE(encoded) << c.label;
    const std::string expected_bytes =
        !c.reencoded.empty() ? c.reencoded : (c.type == 16 ? std::string() : c.payload);
    EXPECT_EQ(*encoded, expected_bytes) << c.label;
  }
  EXPECT_EQ(FrameCodec::Decode(85, std::string(8, '\0'))->started_at.ToString(), "0001-01-01T00:00:00Z");
}

TEST(LocalFrameTest, RefusesWithTheProtocolTexts) {
  struct Case {
    const char* label;
    uint8_t type;
    std::string payload;
    std::string text;
  };
  const Case cases[] = {
      {"type 9", 9, "", "undecodable frame 9"},
      {"type 43", 43, "", "undecodable frame 43"},
      {"type 63", 63, "", "undecodable frame 63"},
      {"type 97", 97, "", "undecodable frame 97"},
      {"type 0", 0, "", "undecodable frame 0"},
      {"ticks with the sign bit", 85, Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}),
       "RuntimeStarted ticks out of range: -9223372036854775808"},
      {"ticks past year 9999", 85, FrameCodec::BeLong(FrameCodec::kMaxTicks + 1),
       "RuntimeStarted ticks out of range: 3155378976000000000"},
      {"short instant", 85, std::string(7, '\0'), "Frame payload truncated"},
  };
  for (const auto& c : cases) {
    auto frame = FrameCodec::Decode(c.type, c.payload);
    ASSERT_FALSE(frame) << c.label;
    EXPECT_EQ(frame.error().message, c.text) << c.label;
  }
  EXPECT_FALSE(FrameCodec::Decode(4, "abc"));  // Resize under 4 bytes
  EXPECT_FALSE(FrameCodec::Decode(66, "abc"));  // Exited under 4 bytes

  LocalFrame undefined = LocalFrame::Text(static_cast<FrameType>(43), "x");
  EXPECT_EQ(FrameCodec::Encode(undefined).error().message, "unencodable frame 43");
  // A payload the reader would refuse is refused before a byte is written.
  LocalFrame huge = LocalFrame::Raw(FrameType::kStdout, std::string(FrameCodec::kMaxPayload + 1, 'x'));
  EXPECT_EQ(FrameCodec::EncodeFrame(huge).error().message, "frame len 8388609");
  huge.bytes.pop_back();
  EXPECT_EQ(FrameCodec::EncodeFrame(huge)->size(), FrameCodec::kHeaderSize + FrameCodec::kMaxPayload);
}

TEST(LocalFrameTest, HeaderLengthIsSignedAndCappedAt8MiB) {
  struct Case {
    std::array<uint8_t, 5> header;
    int32_t length;
    const char* refusal;  // empty when accepted
  };
  const Case cases[] = {
      {{15, 0, 0, 0, 0}, 0, ""},
      {{15, 0x00, 0x80, 0x00, 0x00}, 8388608, ""},
      {{15, 0x00, 0x80, 0x00, 0x01}, 8388609, "frame len 8388609"},
      {{15, 0xff, 0xff, 0xff, 0xff}, -1, "frame len -1"},
      {{15, 0x80, 0x00, 0x00, 0x00}, INT32_MIN, "frame len -2147483648"},
  };
  for (const auto& c : cases) {
    const FrameHeader header = FrameCodec::ParseHeader(c.header);
    EXPECT_EQ(header.length, c.length);
    auto checked = FrameCodec::CheckLength(header.length);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(checked) << c.length;
    } else {
      ASSERT_FALSE(checked) << c.length;
      EXPECT_EQ(checked.error().message, c.refusal);
    }
  }
  const auto header = FrameCodec::Header(FrameType::kHelloReply, 258);
  EXPECT_EQ(header, (std::array<uint8_t, 5>{75, 0, 0, 1, 2}));
}

TEST(LocalFrameTest, ParsesSpawnPayloads) {
  const std::string fixed = Bytes({1, 0x00, 0x50, 0x00, 0x18}) + Lp("claude") + Lp("/repo");
  const std::string two_args = fixed + FrameCodec::BeInt(2) + Lp("--x") + Lp("y");
  struct Case {
    const char* label;
    std::string payload;
    bool is_private;
    std::optional<SpawnStartTitle> title;
    std::optional<std::string> account;
  };
  const Case cases[] = {
      {"ends after the arguments", two_args, true, std::nullopt, std::nullopt},
      {"private byte 00", two_args + Bytes({0}), false, std::nullopt, std::nullopt},
      {"private byte 02", two_args + Bytes({2}), true, std::nullopt, std::nullopt},
      {"tag 0, empty account", two_args + Bytes({0, 0}) + Lp(""), false, std::nullopt, std::nullopt},
      {"tag 0, account", two_args + Bytes({0, 0}) + Lp("work"), false, std::nullopt, "work"},
      {"tag 1", two_args + Bytes({1, 1}) + Lp("Fix it") + Lp("a"), true, SpawnStartTitle{"Fix it", false}, "a"},
      {"tag 2", two_args + Bytes({1, 2}) + Lp("From prompt"), true, SpawnStartTitle{"From prompt", true},
       std::nullopt},
      {"tag 3 stops before the account", two_args + Bytes({1, 3}) + Lp("work"), true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = FrameCodec::ParseSpawn(c.payload);
    ASSERT_TRUE(request) << c.label << ": " << request.error().message;
    EXPECT_EQ(request->work, WorkLocation::kOwnedWorktree) << c.label;
    EXPECT_EQ(request->cols, 80);
    EXPECT_EQ(request->rows, 24);
    EXPECT_EQ(request->vendor, "claude");
    EXPECT_EQ(request->cwd, "/repo");
    EXPECT_EQ(request->args, (std::vector<std::string>{"--x", "y"})) << c.label;
    EXPECT_EQ(request->is_private, c.is_private) << c.label;
    EXPECT_EQ(request->start_title, c.title) << c.label;
    EXPECT_EQ(request->account, c.account) << c.label;
    // What a client builds reads back the same.
    EXPECT_EQ(FrameCodec::ParseSpawn(FrameCodec::BuildSpawn(*request)).value(), *request) << c.label;
  }

  std::string many = fixed + FrameCodec::BeInt(4096);
  for (int i = 0; i < 4096; ++i) many += Lp("");
  EXPECT_EQ(FrameCodec::ParseSpawn(many)->args.size(), 4096u);
  const std::pair<std::string, std::string> refused[] = {
      {fixed + FrameCodec::BeInt(4097), "Spawn arg count out of range: 4097"},
      {fixed + FrameCodec::BeInt(-1), "Spawn arg count out of range: -1"},
      {fixed + FrameCodec::BeInt(3) + std::string(8, '\0'), "Spawn arg count exceeds payload"},
      {Bytes({1, 0, 80, 0}), "Frame payload truncated"},
      {Bytes({1, 0, 80, 0, 24}) + FrameCodec::BeInt(-5), "Negative length-prefix: -5"},
      {Bytes({1, 0, 80, 0, 24}) + FrameCodec::BeInt(10) + "abc", "Frame payload truncated"},
      {fixed, "Frame payload truncated"},
  };
  for (const auto& [payload, text] : refused) {
    auto request = FrameCodec::ParseSpawn(payload);
    ASSERT_FALSE(request) << text;
    EXPECT_EQ(request.error().message, text);
  }
}

TEST(LocalFrameTest, StopV2AndAttachLayouts) {
  struct Case {
    std::string payload;
    bool force;
  };
  for (const Case& c : {Case{Bytes({1}) + Lp("a1"), true}, Case{Bytes({2}) + Lp("a1") + "tail", false},
                        Case{Bytes({0}) + Lp("a1"), false}}) {
    auto stop = FrameCodec::StopV2(LocalFrame::Raw(FrameType::kStopV2, c.payload));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->agent_id, "a1");
    EXPECT_EQ(stop->force, c.force);
  }
  EXPECT_EQ(FrameCodec::StopV2(LocalFrame::Raw(FrameType::kStopV2, "")).error().message, "Frame payload truncated");

  LocalFrame attached = FrameCodec::Attached("a1", "replay\x1b[0m");
  EXPECT_EQ(attached.bytes, Lp("a1") + "replay\x1b[0m");
  EXPECT_EQ(attached.text, "a1");
  LocalFrame read_only = FrameCodec::AttachedReadOnly("a1", "review agent", "");
  auto parts = FrameCodec::ParseAttached(read_only).value();
  EXPECT_EQ(parts.agent_id, "a1");
  EXPECT_EQ(parts.reason, "review agent");
  EXPECT_EQ(parts.replay, "");
}

TEST(LocalFrameTest, NamesTypesAndRefusesStrayFirstFrames) {
  int defined = 0;
  for (int t = 0; t < 256; ++t) defined += IsFrameType(static_cast<uint8_t>(t)) ? 1 : 0;
  EXPECT_EQ(defined, 74);
  const std::string requests =
      "expected Spawn/Attach/AttachWithRuntime/List/Stop/StopV2/Restart/ConsentSubscribe/ConsentResolve/"
      "ConsentRulesGet/ConsentRulesPut/ConsentSubscribeV2/ConsentResolveV2/ConsentRulesPutV2/PermissionSubscribe/"
      "PermissionResolve/Hello/StatusSubscribe/SendText/SendTextWithAttachments/DaemonSettingsPut/"
      "AdmissionFenceAcquire/Shutdown/AgentResume/AgentSession/AccountsSubscribe/SessionRename/HandoffProbe/"
      "HandoffOutcomeQuery/ResumeProbe/RecordSource/RecordTerminalSource/FinishSource/DisableSession/SteeringSet/"
      "AgentCommands, got ";
  EXPECT_EQ(ExpectedRequestText(FrameType::kHelloReply), requests + "HelloReply");
  EXPECT_EQ(ExpectedRequestText(FrameType::kStdin), requests + "Stdin");
  EXPECT_TRUE(IsRequestFrame(FrameType::kAgentCommands));
  EXPECT_FALSE(IsRequestFrame(FrameType::kStdin));
  EXPECT_FALSE(IsRequestFrame(FrameType::kAdmissionFenceCommit));
  EXPECT_EQ(LocalFrame::NoSuchAgent("a9").text, "no such agent a9");
  EXPECT_EQ(LocalFrame::AgentSessionReply(std::nullopt), LocalFrame::Text(FrameType::kAgentSessionReply, ""));
}

}  // namespace
}  // namespace drav

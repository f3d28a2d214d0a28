#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/control/control_json.h"
#include "core/control/handoff_messages.h"
#include "core/control/hello_messages.h"
#include "core/control/input_messages.h"
#include "core/control/recording_messages.h"
#include "core/control/rename_messages.h"
#include "core/control/settings_messages.h"
#include "core/control/status_messages.h"
#include "core/control/steering_messages.h"

namespace drav {
namespace {

TEST(ControlMessagesTest, OneByteExactReplyPerFamily) {
  HelloReplyDto ready{.protocol_version = 1,
                      .daemon_version = "1.2.3",
                      .daemon_name = "box",
                      .capabilities = std::vector<std::string>{"status/1"},
                      .pid = 42,
                      .instance_id = std::nullopt};
  EXPECT_EQ(WriteControlMessage(ready),
            R"({"protocol_version":1,"daemon_version":"1.2.3","daemon_name":"box","capabilities":["status/1"],)"
            R"("pid":42,"instance_id":null})");
  ready.starting = true;
  EXPECT_NE(WriteControlMessage(ready).find(R"("instance_id":null,"starting":true})"), std::string::npos);
  EXPECT_EQ(WriteControlMessage(ClientHelloDto{.client_name = "drav"}), R"({"client_name":"drav","client_version":null})");

  EXPECT_EQ(WriteControlMessage(DaemonSettingsAckDto{false, "invalid_max_agents", 5}),
            R"({"ok":false,"reason":"invalid_max_agents","max_agents":5})");
  EXPECT_EQ(WriteControlMessage(std::vector<HostedAgentCommand>{{"review", std::nullopt, "[file]"}}),
            R"([{"name":"review","description":null,"argument_hint":"[file]"}])");
  EXPECT_EQ(WriteControlMessage(SendTextAckDto{true, std::nullopt, std::nullopt, "delivered"}),
            R"({"ok":true,"reason":null,"error":null,"outcome":"delivered"})");
  EXPECT_EQ(WriteControlMessage(SessionRenameAckDto{false, "refused", "Newer"}),
            R"({"ok":false,"reason":"refused","title":"Newer"})");
  EXPECT_EQ(WriteControlMessage(DisableSessionAckDto{"not_held", false, "https://s.example", false}),
            R"({"status":"not_held","agent_live":false,"server":"https://s.example","mark_failed":false})");
  EXPECT_EQ(WriteControlMessage(SteeringSetAckDto{false, "malformed", "off", std::nullopt}),
            R"({"ok":false,"reason":"malformed","steering":"off","detail":null})");
  EXPECT_EQ(WriteControlMessage(ResumeProbeReplyDto{}), R"({"refusal":null})");
  EXPECT_EQ(WriteControlMessage(HandoffProbeReplyDto::Refused("repo_not_allowed")),
            R"({"refusal":"repo_not_allowed","fetch_error":null,"start":null,"completeness":null,)"
            R"("missing_commits":null,"needs_origin":false})");
  HandoffLaunchStart start = HandoffLaunchStart::From(HandoffStart{.source = HandoffSource::kDefaultBranch,
                                                                   .checkout = HandoffCheckout::kCreateBranch,
                                                                   .sha = "abc",
                                                                   .branch = "main"});
  EXPECT_EQ(WriteControlMessage(HandoffProbeReplyDto::StartFound(start, HandoffCompleteness::kUnconfirmed, {})),
            R"({"refusal":null,"fetch_error":null,"start":{"source_session_id":"","start_sha":"abc",)"
            R"("checkout":"CreateBranch","branch":"main","local_branch_sha":null,"source":"DefaultBranch",)"
            R"("detach_reason":"None","pull_request_number":null,"head_is_fork":false,"head_owner":null,)"
            R"("head_repo":null},"completeness":"Unconfirmed","missing_commits":[],"needs_origin":false})");
  EXPECT_EQ(WriteControlMessage(HandoffOutcomeReplyDto{}), R"({"outcome":null})");
  EXPECT_EQ(WriteControlMessage(HandoffOutcomeReplyDto{HandoffOutcomeDto{"s1", std::nullopt, "running", std::nullopt,
                                                                         std::vector<HandoffOutcomeItemDto>{}}}),
            R"({"outcome":{"source_session_id":"s1","source_title":null,"state":"running","detail":null,"items":[]}})");
}

TEST(ControlMessagesTest, StatusRowsCarryEveryMemberAndUtcTimes) {
  DaemonStatusDto status;
  status.daemon.vendor_models = json::Map<std::vector<VendorModelOption>>{{"mistral-vibe", {{"m1", "Model 1"}}}};
  AgentStatusDto attached{.id = "a1", .kind = "attached", .vendor = "claude", .status = "Running"};
  attached.created_at = json::UtcDateTime::Parse("2025-03-04T05:06:07.25Z").value();
  status.agents.push_back(attached);
  status.pending = std::vector<PendingLaunchDto>{};
  status.busy = false;
  const std::string text = WriteControlMessage(status);
  EXPECT_NE(text.find(R"("vendor_models":{"mistral-vibe":[{"value":"m1","label":"Model 1"}]})"), std::string::npos);
  EXPECT_NE(text.find(R"("created_at":"2025-03-04T05:06:07.25Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("pending":[],"busy":false,"experimental":null)"), std::string::npos);
  // 32 members in the row, 15 in the daemon block, every null written.
  const size_t row = text.find(R"({"id":"a1")");
  const std::string row_text = text.substr(row, text.find('}', row) - row);
  EXPECT_EQ(std::count(row_text.begin(), row_text.end(), ':'), 32 + 2);  // the time's two colons
  const std::string daemon_text = text.substr(0, text.find(R"(,"agents")"));
  EXPECT_NE(daemon_text.find(R"("headless_vendors":null)"), std::string::npos);

  auto back = ReadControlMessage<DaemonStatusDto>(text);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, status);
  EXPECT_EQ(json::UtcDateTime{}.ToString(), "0001-01-01T00:00:00Z");
}

TEST(ControlMessagesTest, ReadingFollowsTheControlRules) {
  struct Case {
    const char* text;
    bool reads;
    bool is_record;
  };
  const Case cases[] = {
      {R"({"max_agents":3})", true, true},
      {R"({"MAX_AGENTS":3})", true, true},  // read as missing
      {R"({"max_agents":3,"extra":[1,{}]})", true, true},
      {"null", true, false},
      {" null \n", true, false},
      {R"({"max_agents":"3"})", false, false},
      {R"({"max_agents":3,})", false, false},
      {R"({"max_agents":3} /* c */)", false, false},
      {"", false, false},
      {"[]", false, false},
  };
  for (const auto& c : cases) {
    auto read = ReadControlMessage<DaemonSettingsPutDto>(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
    if (read) EXPECT_EQ(read->has_value(), c.is_record) << c.text;
  }
  EXPECT_FALSE(SettingsWire::HasAnySetting(ReadControlMessage<DaemonSettingsPutDto>(R"({"MAX_AGENTS":3})")->value()));
  EXPECT_TRUE(SettingsWire::HasAnySetting(DaemonSettingsPutDto{0}));
  EXPECT_FALSE(SettingsWire::HasAnySetting(std::nullopt));

  // Conservative escaping; the text reads back unchanged.
  SteeringSetAckDto escaped{.detail = "é <\"'&+`>"};
  const std::string written = WriteControlMessage(escaped);
  EXPECT_NE(written.find(R"(\u00E9 \u003C\u0022\u0027\u0026\u002B\u0060\u003E)"), std::string::npos) << written;
  EXPECT_EQ(ReadControlMessage<SteeringSetAckDto>(written)->value(), escaped);
}

TEST(ControlMessagesTest, ShutdownWords) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"agents":"keep","exit":"final"})", true},
      {R"({"agents":"end","exit":"relaunch","when_idle":true})", true},
      {R"({"agents":"Keep","exit":"final"})", false},
      {R"({"agents":"keep"})", false},
      {R"({"exit":"final"})", false},
      {"null", false},
      {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShutdownIpc::Parse(c.text).has_value(), c.accepted) << c.text;
  auto parsed = ShutdownIpc::Parse(R"({"agents":"keep","exit":"final"})").value();
  EXPECT_FALSE(parsed.when_idle);
  EXPECT_FALSE(parsed.at_turn_boundary);
  EXPECT_EQ(ShutdownIpc::QueuedFor(std::chrono::seconds(300)), "queued:300");
  EXPECT_EQ(ShutdownIpc::QueuedFor(std::chrono::milliseconds(200)), "queued:1");
  EXPECT_EQ(ShutdownIpc::QueuedFor(std::chrono::seconds(-3)), "queued:0");
}

TEST(ControlMessagesTest, AttachmentAndInputRules) {
  using Ids = std::vector<std::optional<std::string>>;
  const std::string a(32, 'a');
  const std::string b = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    const char* label;
    std::optional<Ids> ids;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"empty", Ids{}, std::nullopt},
      {"ten nulls", Ids(10, std::nullopt), "malformed attachment id"},
      {"eleven malformed: the count first", Ids(11, std::string("x")), "up to 10 attachments per message"},
      {"hyphenated", Ids{std::string("01234567-89ab-cdef-0123-456789abcdef")}, "malformed attachment id"},
      {"null element", Ids{std::nullopt}, "malformed attachment id"},
      {"same digits, other case", Ids{b, std::string("0123456789ABCDEF0123456789abcdef")}, "duplicate attachment id"},
      {"two distinct", Ids{a, b}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentIds::Validate(c.ids), c.problem) << c.label;
  Ids ten;
  for (int i = 0; i < 10; ++i) ten.push_back(std::string(31, 'a') + static_cast<char>('0' + i));
  EXPECT_EQ(AttachmentIds::Validate(ten), std::nullopt);

  const std::vector<std::string> paths{"/tmp/a.png", "/tmp/b.txt"};
  EXPECT_EQ(AttachmentTrailer::For(paths), "[Attached files: /tmp/a.png, /tmp/b.txt]");
  EXPECT_EQ(AttachmentTrailer::For({}), "[Attached files: ]");

  EXPECT_TRUE(InputWire::IsStructurallyValid(ReadControlMessage<SendTextDto>(R"({"agent_id":"a","text":""})")->value()));
  EXPECT_FALSE(InputWire::IsStructurallyValid(ReadControlMessage<SendTextDto>(R"({"agentId":"a","text":"x"})")->value()));
  EXPECT_FALSE(InputWire::IsStructurallyValid(std::optional<SendTextDto>()));
  auto with_null = ReadControlMessage<SendTextWithAttachmentsDto>(R"({"agent_id":"a","text":"","attachment_ids":[null]})");
  ASSERT_TRUE(with_null && *with_null);
  EXPECT_TRUE(InputWire::IsStructurallyValid(*with_null));
  EXPECT_TRUE(InputWire::IsQuitCommand("  /EXIT  "));
  EXPECT_FALSE(InputWire::IsQuitCommand("/exit now"));
}

TEST(ControlMessagesTest, RenameTitles) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    const char* label;
    std::optional<std::string> title;
    std::optional<std::string> normalized;
  };
  const Case cases[] = {
      {"null", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \t\xE3\x80\x80 ", std::nullopt},
      {"121 letters", std::string(121, 'a'), std::string(120, 'a')},
      {"120 letters padded", "  " + std::string(120, 'a') + "  ", std::string(120, 'a')},
      {"pair across the cut", std::string(119, 'a') + emoji, std::string(119, 'a')},
      {"pair at units 119-120", std::string(118, 'a') + emoji + "b", std::string(118, 'a') + emoji},
      {"120 letters, space, more", std::string(120, 'a') + " more", std::string(120, 'a')},
      {"119 letters, space, more", std::string(119, 'a') + " more", std::string(119, 'a') + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(RenameWire::NormalizeTitle(c.title), c.normalized) << c.label;
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += emoji;
  EXPECT_EQ(RenameWire::NormalizeTitle(sixty), sixty);
}

TEST(ControlMessagesTest, RecordingRules) {
  using Finish = RecordingIpc::Finish;
  struct Case {
    const char* text;
    Finish finish;
  };
  const Case cases[] = {
      {"S", {"S", std::nullopt}},
      {"S\n4242\nT", {"S", ProcessIncarnation{4242, "T"}}},
      {"S\n1\nT", {"S", std::nullopt}},
      {"S\n0\nT", {"S", std::nullopt}},
      {"S\n+42\nT", {"S", std::nullopt}},
      {"S\n4 2\nT", {"S", std::nullopt}},
      {"S\n2147483648\nT", {"S", std::nullopt}},
      {"S\n2147483647\nT", {"S", ProcessIncarnation{2147483647, "T"}}},
      {"S\n42\n", {"S", std::nullopt}},
      {"S\n42\nT\n", {"S", std::nullopt}},
      {"S\r\n42\r\nT", {"S\r", std::nullopt}},
      {"", {"", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordingIpc::ReadFinish(c.text), c.finish) << c.text;

  EXPECT_EQ(RecordingIpc::StatusWord(RecordingDisable::kStopped), "stopped");
  EXPECT_EQ(RecordingIpc::StatusWord(RecordingDisable::kSendInFlight), "send_in_flight");
  EXPECT_EQ(RecordingIpc::StatusWord(RecordingDisable::kStillStopping), "still_stopping");
  EXPECT_EQ(RecordingIpc::StatusWord(RecordingDisable::kNoSocket), "not_held");
  EXPECT_EQ(RecordingIpc::StatusWord(RecordingDisable::kSilent), "not_held");

  auto terminal = ReadControlMessage<RecordTerminalSourceDto>(
      R"({"session_id":"s","transcript_path":"/t","vendor":"Claude","profile":"p","server_url":"u",)"
      R"("config_dir":"/c","watcher_dir":"/w","claude_home":"/h","process_id":77,"process_token":"tok"})");
  ASSERT_TRUE(terminal && *terminal);
  EXPECT_TRUE((*terminal)->IsComplete());
  (*terminal)->process_id = 1;
  EXPECT_FALSE((*terminal)->IsComplete());
}

TEST(ControlMessagesTest, UserInformationLeavesFetchErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"fatal: could not read https://bob:s3cret@git.example/o/r.git", "fatal: could not read https://git.example/o/r.git"},
      {"ssh://git@host/x and https://tok@h2/y", "ssh://host/x and https://h2/y"},
      {"no url here", "no url here"},
      {"https://host/path@x", "https://host/path@x"},
      {"a:// b@c", "a:// b@c"},
      // Letters beyond ASCII are part of the user information; a space
      // beyond ASCII still ends it.
      {"https://\u00e0lice:s3cret@host/", "https://host/"},
      {"https://b\u00f6b@h/ and https://x\u3000y@z/", "https://h/ and https://x\u3000y@z/"},
      {"https://\xc3@host/", "https://host/"},
  };
  for (const auto& [text, cleaned] : cases) EXPECT_EQ(RemoveUrlUserInfo(text), cleaned) << text;
  EXPECT_EQ(HandoffProbeReplyDto::OriginUnreadable("https://u:p@h/r").fetch_error, "https://h/r");
}

TEST(ControlMessagesTest, ScreenRecordsCompareByValue) {
  TerminalDialogDto a{"Trust?", "body", {"Yes", "No"}, 0, "screen"};
  TerminalDialogDto b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Hash(), b.Hash());
  b.options = {"No", "Yes"};
  EXPECT_NE(a, b);
  b.options = {"yes", "No"};
  EXPECT_NE(a, b);
  UsageLimitNoticeDto n{"blocked", "limit reached", "What do you want to do?", {{1, "Wait"}, {2, "Upgrade"}}};
  UsageLimitNoticeDto m = n;
  EXPECT_EQ(n, m);
  EXPECT_EQ(n.Hash(), m.Hash());
  m.options.pop_back();
  EXPECT_NE(n, m);
  EXPECT_EQ(WriteControlMessage(TerminalDialogDto{"h", "", {}, -1, ""}),
            R"({"heading":"h","body":"","options":[],"selected":-1,"screen":""})");
}

}  // namespace
}  // namespace drav

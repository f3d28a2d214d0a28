/*
 * Checks the conversion of policy objects into the records sent over the wire: actions, matched
 * rules, snapshot uploads and decision events. Two redactors make the path of the text visible,
 * one by marking what it handled and one by changing nothing. For the raw payload the order
 * counts: text is redacted first and then cut to the size limit. A manual clock fixes the time, so
 * the timestamp of a decision can be compared exactly.
 */
#include "core/policy/policy_wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace drav {
namespace {

// Marks what passed through it, so a test sees which fields were redacted
// and that the cut came after.
class MarkingRedactor final : public ILineRedactor {
 public:
  std::string Redact(std::string text) const override { return "R(" + text + ")"; }
};

// For tests where markers would get in the way, such as those that compare exact lengths or plain
// lists.
class IdentityRedactor final : public ILineRedactor {
 public:
  std::string Redact(std::string text) const override { return text; }
};

TEST(PolicyWireTest, ActionFieldsAreCopiedAndTheTextsRedacted) {
  CanonicalAction shell{.kind = ActionKind::kShell,
                        .vendor = "claude",
                        .cwd = "/w",
                        .command = "ls a",
                        .analyzed = true,
                        .segments = {{{"ls", "a"}}},
                        .raw_tool_name = "Bash",
                        .raw_payload_json = R"({"command":"ls a"})"};
  // Segments are redacted word by word, giving R(ls) and R(a), while labels such as the vendor and
  // the tool name come through unmarked.
  const PolicyActionV1 wire = PolicyWire::ToWire(shell, MarkingRedactor());
  EXPECT_EQ(wire, (PolicyActionV1{.kind = "shell",
                                  .vendor = "claude",
                                  .command = "R(ls a)",
                                  .analyzed = true,
                                  .segments = std::vector<std::vector<std::string>>{{"R(ls)", "R(a)"}},
                                  .paths = std::nullopt,
                                  .raw_tool_name = "Bash",
                                  .raw_payload = R"(R({"command":"ls a"}))",
                                  .raw_payload_truncated = false}));

  struct Case {
    std::string name;
    CanonicalAction action;
    // Unset and empty mean different things here: unset says that there are no segments to speak
    // of, an empty list says that the analysis ran and found none.
    std::optional<std::vector<std::vector<std::string>>> segments;
    std::optional<std::vector<std::string>> paths;
  };
  // In the last two columns a bare pair of braces is an unset optional, while a spelt-out empty
  // vector is a list that is present. The read action carries segments and the analysed flag, yet
  // its segments are dropped because its kind is not shell.
  const Case cases[] = {
      {"unanalysed shell has no segments", {.kind = ActionKind::kShell, .command = "a | b", .analyzed = false}, {}, {}},
      {"analysed shell without segments keeps an empty list",
       {.kind = ActionKind::kShell, .analyzed = true},
       std::vector<std::vector<std::string>>{},
       {}},
      {"segments only for a shell action",
       {.kind = ActionKind::kFileRead, .analyzed = true, .segments = {{{"x"}}}, .paths = {"/a", "/b"}},
       {},
       std::vector<std::string>{"/a", "/b"}},
  };
  for (const Case& c : cases) {
    const PolicyActionV1 w = PolicyWire::ToWire(c.action, IdentityRedactor());
    EXPECT_EQ(w.segments, c.segments) << c.name;
    EXPECT_EQ(w.paths, c.paths) << c.name;
  }

  CanonicalAction network{.kind = ActionKind::kNetwork,
                          .host = "h",
                          .port = 8443,
                          .url = "https://h:8443/?token=x",
                          .server = "s",
                          .tool = "t",
                          .justification = "j"};
  // The url comes back marked because its query can carry a token; the host is copied as it is.
  const PolicyActionV1 net = PolicyWire::ToWire(network, MarkingRedactor());
  EXPECT_EQ(net.kind, "network");
  EXPECT_EQ(net.url, "R(https://h:8443/?token=x)");
  EXPECT_EQ(net.port, 8443);
  EXPECT_EQ(net.host, "h");
  EXPECT_EQ(net.justification, "j");
  // Without a payload the field stays unset, which differs from an empty text, and nothing counts
  // as truncated.
  EXPECT_EQ(net.raw_payload, std::nullopt);
  EXPECT_FALSE(net.raw_payload_truncated);
}

TEST(PolicyWireTest, RawPayloadIsCutOnAWholeCharacterWithin16KiB) {
  const size_t limit = PolicyActionV1::kMaxRawPayloadBytes;
  const std::string euro = "\xE2\x82\xAC";         // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";    // 4 bytes, a surrogate pair in UTF-16
  struct Case {
    std::string name;
    std::string payload;
    std::string expected;
    bool cut;
  };
  // A cut that would split a character moves back to its start. With limit - 1 letters and a
  // 3-byte character, one byte of it would fit, so the result is limit - 1 bytes long. With limit
  // - 4 letters the 4-byte character ends exactly on the limit and is kept; just the b is lost.
  const Case cases[] = {
      {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a'), false},
      {"one byte more", std::string(limit + 1, 'a'), std::string(limit, 'a'), true},
      {"boundary inside a 3-byte character", std::string(limit - 1, 'a') + euro, std::string(limit - 1, 'a'), true},
      {"boundary inside a 4-byte character", std::string(limit - 2, 'a') + emoji + "b", std::string(limit - 2, 'a'),
       true},
      {"a character ending on the limit", std::string(limit - 4, 'a') + emoji + "b", std::string(limit - 4, 'a') + emoji,
       true},
  };
  for (const Case& c : cases) {
    CanonicalAction action{.kind = ActionKind::kOther, .raw_payload_json = c.payload};
    const PolicyActionV1 wire = PolicyWire::ToWire(action, IdentityRedactor());
    EXPECT_EQ(wire.raw_payload, c.expected) << c.name;
    EXPECT_EQ(wire.raw_payload_truncated, c.cut) << c.name;
  }
  // The cut applies to the redacted text.
  CanonicalAction action{.kind = ActionKind::kOther, .raw_payload_json = std::string(limit - 1, 'a')};
  // The payload is one byte under the limit, and the marker adds three, making limit + 2. If the
  // cut came before the redaction, nothing would be flagged and the result would exceed the limit.
  const PolicyActionV1 wire = PolicyWire::ToWire(action, MarkingRedactor());
  EXPECT_TRUE(wire.raw_payload_truncated);
  EXPECT_EQ(wire.raw_payload->size(), limit);
}

TEST(PolicyWireTest, RulesSnapshotAndDecision) {
  // Wire scope names are lower case, unlike the Repo spelling in the stored session files, so the
  // two formats cannot share their names.
  EXPECT_EQ(PolicyWire::ToWire(std::vector<MatchedRuleRef>{
                {.scope = PolicyScope::kRepo, .rule_index = 3, .outcome = RuleOutcome::kDeny, .reason = "r"},
                {.scope = PolicyScope::kOrg, .rule_index = 0, .outcome = RuleOutcome::kAsk, .reason = std::nullopt}}),
            (std::vector<PolicyMatchedRuleV1>{{"repo", 3, "deny", "r"}, {"org", 0, "ask", std::nullopt}}));
  EXPECT_EQ(PolicyWire::KindName(ActionKind::kMcpTool), "mcp_tool");
  EXPECT_EQ(PolicyWire::KindName(ActionKind::kFileEdit), "file_edit");
  // The cast forms a value outside the known kinds, which must throw instead of yielding some
  // name.
  EXPECT_THROW(PolicyWire::KindName(static_cast<ActionKind>(9)), std::out_of_range);

  PolicySnapshot snapshot;
  snapshot.id = std::string(64, 'f');
  snapshot.degraded = true;
  snapshot.degradations = {"bad repo file"};
  snapshot.documents.push_back(
      PolicyScopeDocument{.scope = PolicyScope::kUser, .source_path = "/c/approvals.yaml", .content = "version: 1\n"});
  // The session id comes from the caller and the engine version is added by the conversion. A
  // document travels as scope, path and text, without its parsed rules.
  EXPECT_EQ(PolicyWire::ToUpload("agent-1", snapshot),
            (PolicySnapshotUploadV1{.session_id = "agent-1",
                                    .snapshot_id = std::string(64, 'f'),
                                    .engine_version = "1",
                                    .degraded = true,
                                    .degradations = {"bad repo file"},
                                    .documents = {{"user", "/c/approvals.yaml", "version: 1\n"}}}));

  // 1,800,000,000 seconds after the epoch is 08:00:00 UTC on 15 January 2027. The extra 123,456
  // microseconds show up below as .1234560, because the format uses seven fractional digits.
  testing_support::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
                                     std::chrono::microseconds(123'456));
  // No snapshot is given, so the event reports its id as "unknown" and is not degraded.
  const PolicyDecisionEventV1 none = PolicyWire::Decision(
      {.session_id = "s", .vendor = "codex", .seam = "hosted_codex_approval", .tighten_only = true,
       .requested_outcome = "ask", .effective_outcome = "parked"},
      clock);
  EXPECT_EQ(none.snapshot_id, "unknown");
  EXPECT_FALSE(none.degraded);
  EXPECT_EQ(none.evaluation_mode, "tighten_only");
  EXPECT_EQ(none.engine_version, "1");
  EXPECT_EQ(none.decided_at, "2027-01-15T08:00:00.1234560+00:00");
  // With a snapshot, the id and the degraded flag are taken from it. Leaving tighten_only unset
  // gives the mode "full".
  const PolicyDecisionEventV1 with = PolicyWire::Decision({.session_id = "s", .snapshot = &snapshot}, clock);
  EXPECT_EQ(with.snapshot_id, snapshot.id);
  EXPECT_TRUE(with.degraded);
  EXPECT_EQ(with.evaluation_mode, "full");
}

}  // namespace
}  // namespace drav

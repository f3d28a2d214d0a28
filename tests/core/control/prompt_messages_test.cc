#include <gtest/gtest.h>

#include <string>

#include "core/control/consent_messages.h"
#include "core/control/control_json.h"
#include "core/control/permission_messages.h"

namespace drav {
namespace {

json::JsonElement Element(std::string_view text) { return json::ParseElement(text).value(); }

TEST(PermissionMessagesTest, PendingPromptWritesEveryMemberAndReadsBack) {
  PermissionPendingDto pending{.request_id = "0123456789abcdef0123456789abcdef",
                               .agent_id = "a1",
                               .session_id = "s1",
                               .vendor = "codex",
                               .tool_name = "Bash",
                               .tool_input = Element(R"({"cmd": "ls <x>", "n": 1.50})"),
                               .suggestions = std::nullopt,
                               .tool_input_omitted = false,
                               .suggestions_omitted = false,
                               .requested_at = "2026-12-17T05:30:00.1234567+00:00",
                               .tool_use_id = std::nullopt,
                               .server_request_id = std::nullopt,
                               .supports_allow_once = true,
                               .supports_allow_always = false};
  const std::string text = WriteControlMessage(pending);
  EXPECT_EQ(text, R"({"request_id":"0123456789abcdef0123456789abcdef","agent_id":"a1","session_id":"s1",)"
                  R"("vendor":"codex","tool_name":"Bash","tool_input":{"cmd":"ls \u003Cx\u003E","n":1.50},)"
                  R"("suggestions":null,"tool_input_omitted":false,"suggestions_omitted":false,)"
                  R"("requested_at":"2026-12-17T05:30:00.1234567\u002B00:00","tool_use_id":null,)"
                  R"("server_request_id":null,"supports_allow_once":true,"supports_allow_always":false})");
  EXPECT_EQ(ReadControlMessage<PermissionPendingDto>(text).value(), pending);
  EXPECT_EQ(WriteControlMessage(PermissionResolvedDto{"r", "withdrawn", "agent_gone"}),
            R"({"request_id":"r","outcome":"withdrawn","source":"agent_gone"})");
  EXPECT_EQ(WriteControlMessage(PermissionAckDto{true, std::nullopt}), R"({"ok":true,"error":null})");
}

TEST(PermissionMessagesTest, OptionalBooleansRefuseOtherTokens) {
  const char* unreadable[] = {R"({"supports_allow_once":1})", R"({"tool_input_omitted":null})",
                              R"({"agent_id":5})"};
  for (const char* text : unreadable) EXPECT_FALSE(ReadControlMessage<PermissionPendingDto>(text)) << text;
  auto read = ReadControlMessage<PermissionPendingDto>(R"({"supports_allow_once":null,"tool_input":null})");
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE((*read)->supports_allow_once);
  EXPECT_FALSE((*read)->tool_input);
}

TEST(PermissionMessagesTest, ValuesOverTheBoundAreLeftOut) {
  // {"k":"...."} is 8 bytes around the string.
  const auto value_of = [](size_t bytes) { return Element(R"({"k":")" + std::string(bytes - 8, 'x') + R"("})"); };
  const auto kept = PermissionWire::Bound(value_of(PermissionWire::kMaxValueBytes));
  EXPECT_TRUE(kept.value);
  EXPECT_FALSE(kept.omitted);
  const auto over = PermissionWire::Bound(value_of(PermissionWire::kMaxValueBytes + 1));
  EXPECT_FALSE(over.value);
  EXPECT_TRUE(over.omitted);
  const auto none = PermissionWire::Bound(std::nullopt);
  EXPECT_FALSE(none.value || none.omitted);
  const auto null = PermissionWire::Bound(json::JsonElement::Null());
  EXPECT_FALSE(null.value || null.omitted);
}

TEST(PermissionMessagesTest, CanonicalSessionIds) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  const char* same[] = {
      "0123456789abcdef0123456789abcdef",
      "0123456789ABCDEF0123456789ABCDEF",
      "01234567-89ab-cdef-0123-456789abcdef",
      "{01234567-89AB-cdef-0123-456789abcdef}",
      "(01234567-89ab-cdef-0123-456789abcdef)",
      "  01234567-89ab-cdef-0123-456789abcdef\n",
      "{0x01234567,0x89ab,0xcdef,{0x01,0x23,0x45,0x67,0x89,0xab,0xcd,0xef}}",
  };
  for (const char* text : same) EXPECT_EQ(PermissionWire::Canonical(text).value_or("none"), digits) << text;
  EXPECT_EQ(PermissionWire::Canonical("{0x1,0x2,0x3,{0x4,0x5,0x6,0x7,0x8,0x9,0xa,0xb}}").value_or("none"),
            "00000001000200030405060708090a0b");
  const char* none[] = {"",
                        "   ",
                        "not-a-guid",
                        "0123456789abcdef0123456789abcde",
                        "0123456789abcdef0123456789abcdefg",
                        "{01234567-89ab-cdef-0123-456789abcdef)",
                        "01234567-89ab-cdef0-123-456789abcdef",
                        "{0x01234567,0x89ab,0xcdef,{0x01,0x23,0x45,0x67,0x89,0xab,0xcd}}",
                        "{0x012345678,0x89ab,0xcdef,{0x01,0x23,0x45,0x67,0x89,0xab,0xcd,0xef}}"};
  for (const char* text : none) EXPECT_FALSE(PermissionWire::Canonical(text)) << text;
  EXPECT_FALSE(PermissionWire::Canonical(std::nullopt));
}

TEST(ConsentMessagesTest, RecordsWriteEveryMemberInOrder) {
  const ConsentPendingDto pending{"a1", std::nullopt, "review", "/src/r", "claude",
                                  "2026-12-17T05:30:00.0000000+00:00", 60, "Ann", "00ff"};
  EXPECT_EQ(WriteControlMessage(pending),
            R"({"request_id":"a1","requester":null,"kind":"review","repo_path":"/src/r","vendor":"claude",)"
            R"("requested_at":"2026-12-17T05:30:00.0000000\u002B00:00","timeout_seconds":60,)"
            R"("requester_display":"Ann","prompt_id":"00ff"})");
  const ConsentPolicyDto policy{"prompt", 30, std::vector<std::optional<ConsentRuleDto>>{
                                                  ConsentRuleDto{"deny", std::nullopt, "agent", "/src/*", "Codex"}}};
  EXPECT_EQ(WriteControlMessage(policy),
            R"({"default":"prompt","prompt_timeout_seconds":30,"rules":[{"action":"deny","requester":null,)"
            R"("kind":"agent","repo":"/src/*","vendor":"Codex"}]})");
  EXPECT_EQ(ReadControlMessage<ConsentPolicyDto>(WriteControlMessage(policy)).value(), policy);
  EXPECT_EQ(WriteControlMessage(ConsentAckDto{false, "no pending consent request with that id", true}),
            R"({"ok":false,"error":"no pending consent request with that id","rule_saved":true})");
}

TEST(ConsentMessagesTest, ReadingRules) {
  // Null rules stay in the list for the policy check to refuse.
  auto policy = ReadControlMessage<ConsentPolicyDto>(R"({"default":"deny","rules":[null,{"action":null}],"x":1})");
  ASSERT_TRUE(policy && *policy);
  EXPECT_EQ((*policy)->prompt_timeout_seconds, 0);
  ASSERT_TRUE((*policy)->rules && (*policy)->rules->size() == 2u);
  EXPECT_FALSE((*(*policy)->rules)[0]);
  const char* unreadable[] = {"",
                              R"({"prompt_timeout_seconds":"30"})",
                              R"({"prompt_timeout_seconds":null})",
                              R"({"prompt_timeout_seconds":2147483648})",
                              R"({"prompt_timeout_seconds":1.5})",
                              R"({"default":"deny",})",
                              R"({"default":"deny"} /* c */)"};
  for (const char* text : unreadable) EXPECT_FALSE(ReadControlMessage<ConsentPolicyDto>(text)) << text;
  auto resolve = ReadControlMessage<ConsentResolveDto>(R"({"requestId":"a1","decision":"allow","save_rule":{}})");
  ASSERT_TRUE(resolve && *resolve);
  EXPECT_FALSE((*resolve)->request_id);
  ASSERT_TRUE((*resolve)->save_rule);
  EXPECT_FALSE((*resolve)->save_rule->action);
  auto v2 = ReadControlMessage<ConsentPolicyPutV2Dto>(
      R"({"expected_name":"box","expected_server_url":"https://h/","policy":{"default":"allow","rules":[]}})");
  ASSERT_TRUE(v2 && *v2 && (*v2)->policy);
  EXPECT_EQ((*v2)->policy->default_verdict, "allow");
}

}  // namespace
}  // namespace drav

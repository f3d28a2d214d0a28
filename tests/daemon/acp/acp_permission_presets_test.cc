/*
 * Checks two ways of deciding whether a tool request may go ahead without a person. A preset is
 * looked up by its token and then asked whether it covers a kind of tool; the unattended admission
 * first builds a set of tool names and then looks up a tool call's title in it. Both match text
 * exactly, so another letter case or a stray space means no.
 */
#include "daemon/acp/acp_permission_presets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace drav {
namespace {

TEST(AcpPermissionPresetsTest, PresetsCoverKindsExactlyAsSent) {
  EXPECT_EQ(AcpPermissionPresets::Names(), (std::vector<std::string>{"explore", "edit", "auto"}));
  EXPECT_FALSE(AcpPermissionPresets::TryResolve("Explore").has_value());
  EXPECT_FALSE(AcpPermissionPresets::TryResolve(std::nullopt).has_value());
  EXPECT_FALSE(AcpPermissionPresets::IsKnown("auto "));
  ASSERT_TRUE(AcpPermissionPresets::TryResolve("edit").has_value());
  EXPECT_EQ(*AcpPermissionPresets::TryResolve("edit"), AcpPermissionPresets::Edit());

  struct Case {
    std::string preset;
    std::optional<std::string> kind;
    bool covered;
  };
  // A request without a kind is covered by "auto" alone, which also takes kinds it has never heard
  // of. The other presets cover just the kinds they list, so "edit" takes "delete" but neither
  // "execute" nor "fetch".
  const std::vector<Case> cases = {
      {"explore", "read", true},    {"explore", "search", true}, {"explore", "Read", false},
      {"explore", "read ", false},  {"explore", "edit", false},  {"explore", "execute", false},
      {"explore", std::nullopt, false},
      {"edit", "delete", true},     {"edit", "move", true},      {"edit", "execute", false},
      {"edit", "fetch", false},
      {"auto", std::nullopt, true}, {"auto", "anything", true},
  };
  for (const Case& c : cases) {
    // The preset is dereferenced unchecked, so each row must use a known token.
    EXPECT_EQ(AcpPermissionPresets::TryResolve(c.preset)->Covers(c.kind), c.covered)
        << c.preset << " " << c.kind.value_or("(none)");
  }
  EXPECT_EQ(ToString(AcpPermissionPresets::Explore()),
            "AcpLaunchPermissionPreset { Token = explore, AutoApprovedKinds = [read, search], "
            "ApprovesEveryRequest = false }");
}

json::JsonElement PresetsJson(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::JsonElement();
}

TEST(UnattendedToolAdmissionTest, OnlyAdmittedTitlesPass) {
  AcpMcpServerSpec review;
  review.name = "drav-review";
  AcpMcpServerSpec other;
  other.name = "unknown";
  // Plays the lookup of a server's tools: it knows one server and returns an error for the rest,
  // which the second call below relies on.
  const auto tools_for = [](const AcpMcpServerSpec& server, const LaunchIdentity&) -> Result<std::vector<std::string>> {
    if (server.name == "drav-review") return std::vector<std::string>{"get_pr_summary", "list_pr_files"};
    return Error::Make(ErrorReason::kInvalid, "kiro_reviewer_trust_list_unknown_server: injected MCP server '" +
                                             server.name.value_or("") + "'");
  };
  const LaunchIdentity identity = LaunchIdentity::ForLaunch(false);
  constexpr std::string_view kBuiltIn[] = {"fs_read", "thinking"};
  Result<ToolKindSet> admitted = UnattendedToolAdmission::AdmittedFor(kBuiltIn, {review}, identity, tools_for);
  ASSERT_TRUE(admitted.has_value());
  // Tools of an injected server are admitted as "@server/tool", built-in ones under their bare
  // names, so the two cannot be mixed up.
  EXPECT_EQ(*admitted, (ToolKindSet{"@drav-review/get_pr_summary", "@drav-review/list_pr_files", "fs_read", "thinking"}));
  // One server whose tools cannot be looked up fails the whole set; it is not left out while the
  // others are admitted.
  EXPECT_FALSE(UnattendedToolAdmission::AdmittedFor(kBuiltIn, {review, other}, identity, tools_for).has_value());

  struct Case {
    std::string tool_call;
    bool admitted;
  };
  // The title may carry the prefix "Running: " in exactly that form. With two spaces the remainder
  // is " fs_read", which is not in the set. A title that is missing or not a string, or a call
  // that is not an object, is refused.
  const std::vector<Case> cases = {
      {R"({"title":"fs_read"})", true},
      {R"({"title":"Running: @drav-review/list_pr_files"})", true},
      {R"({"title":"Running: "})", false},
      {R"({"title":"running: fs_read"})", false},
      {R"({"title":"Running:  fs_read"})", false},
      {R"({"title":"@drav-review/other"})", false},
      {R"({"title":""})", false},
      {R"({"title":7})", false},
      {R"({"kind":"read"})", false},
      {R"("fs_read")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnattendedToolAdmission::IsAdmitted(PresetsJson(c.tool_call), *admitted), c.admitted) << c.tool_call;
  }
  // The same title passed above, so admission comes from the set alone: with an empty one even a
  // built-in tool is refused.
  EXPECT_FALSE(UnattendedToolAdmission::IsAdmitted(PresetsJson(R"({"title":"fs_read"})"), {}));
}

}  // namespace
}  // namespace drav

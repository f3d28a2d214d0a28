/*
 * Turns ACP tool calls, given as JSON text, into canonical actions and compares them in a one-line
 * text form. Each table row passes through Normalize, which parses the JSON and calls the
 * normalizer with a fixed vendor, and then through ShowAction. A call that does not fit the shape
 * its kind requires becomes an Other action carrying the full payload, so nothing about it is lost
 * to the policy that reads it.
 */
#include "core/policy/acp_action_normalizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "tests/support/canonical_action_text.h"

namespace drav {
namespace {

using json::JsonElement;

// Text that does not parse fails the test but does not stop it: the normalizer then receives an
// undefined element, which is why the row's text is added to the failure message.
CanonicalAction Normalize(std::string_view tool_call, std::optional<std::string> cwd = "/repo") {
  auto parsed = json::ParseElement(tool_call);
  EXPECT_TRUE(parsed.has_value()) << tool_call;
  return AcpActionNormalizer::Normalize(parsed ? *parsed : JsonElement(), "gemini", cwd);
}

TEST(AcpActionNormalizerTest, ToolCallsBecomeActions) {
  struct Case {
    const char* tool_call;
    // Relative paths are resolved against this directory, and only if it is absolute. With "repo"
    // the path "x" gives an Other action, while "/x" is still accepted.
    const char* cwd;
    // An absent name or payload shows as <null>, which differs from an empty name, shown as
    // nothing.
    std::string action;
  };
  // A command must be a non-empty string, and its outer spaces are kept. A fetch needs an absolute
  // web URL: the host is lower-cased and put in its ASCII form, the URL stays as written, and the
  // port comes from the scheme when not given, or is -1 for ws. Locations win over rawInput.path,
  // which is used when locations are empty or not an array. One location without a path turns the
  // whole call into Other, so no file is judged while another goes unnoticed. Repeated paths stay.
  const std::vector<Case> cases = {
      {R"({"kind":"execute","rawInput":{"command":"git status"}})", "/repo",
       "Shell command=git status analyzed"},
      {R"({"kind":"execute","rawInput":{"command":" echo $(id) "}})", "/repo",
       "Shell command= echo $(id)  unanalyzed"},
      {R"({"kind":"execute","rawInput":{"command":["git","status"]}})", "/repo",
       R"(Other name=execute payload={"kind":"execute","rawInput":{"command":["git","status"]}})"},
      {R"({"kind":"execute","rawInput":{"command":""}})", "/repo",
       R"(Other name=execute payload={"kind":"execute","rawInput":{"command":""}})"},
      {R"({"kind":"execute","rawInput":"git status"})", "/repo",
       R"(Other name=execute payload={"kind":"execute","rawInput":"git status"})"},
      {R"({"kind":"fetch","rawInput":{"url":"https://Docs.Example.COM/a?b"}})", "/repo",
       "Network host=docs.example.com port=443 url=https://Docs.Example.COM/a?b"},
      {R"({"kind":"fetch","rawInput":{"url":"https://Docs.Example.COM:8080/"}})", "/repo",
       "Network host=docs.example.com port=8080 url=https://Docs.Example.COM:8080/"},
      {R"({"kind":"fetch","rawInput":{"url":"http://example.org"}})", "/repo",
       "Network host=example.org port=80 url=http://example.org"},
      {R"({"kind":"fetch","rawInput":{"url":"ws://example.org/socket"}})", "/repo",
       "Network host=example.org port=-1 url=ws://example.org/socket"},
      {R"({"kind":"fetch","rawInput":{"url":"https://bücher.example/"}})", "/repo",
       "Network host=xn--bcher-kva.example port=443 url=https://bücher.example/"},
      {R"({"kind":"fetch","rawInput":{"url":"/etc/passwd"}})", "/repo",
       R"(Other name=fetch payload={"kind":"fetch","rawInput":{"url":"/etc/passwd"}})"},
      {R"({"kind":"fetch","rawInput":{"url":"file:///etc/passwd"}})", "/repo",
       R"(Other name=fetch payload={"kind":"fetch","rawInput":{"url":"file:///etc/passwd"}})"},
      {R"({"kind":"read","locations":[{"path":"src/a.c"}]})", "/repo", "FileRead path=/repo/src/a.c"},
      {R"({"kind":"search","locations":[{"path":"/abs/./x/../y"}],"rawInput":{"path":"ignored"}})", "/repo",
       "FileRead path=/abs/y"},
      {R"({"kind":"edit","locations":[{"path":"a"},{"line":3}]})", "/repo",
       R"(Other name=edit payload={"kind":"edit","locations":[{"path":"a"},{"line":3}]})"},
      {R"({"kind":"move","locations":[{"path":"a"},{"path":"b/c"}]})", "/repo", "FileEdit path=/repo/a path=/repo/b/c"},
      {R"({"kind":"edit","locations":[{"path":"a"},{"path":"a"}]})", "/repo", "FileEdit path=/repo/a path=/repo/a"},
      {R"({"kind":"delete","locations":[],"rawInput":{"path":"x"}})", "/repo", "FileEdit path=/repo/x"},
      {R"({"kind":"delete","locations":[],"rawInput":{"path":"x"}})", "repo",
       R"(Other name=delete payload={"kind":"delete","locations":[],"rawInput":{"path":"x"}})"},
      {R"({"kind":"delete","locations":"nope","rawInput":{"path":"/x"}})", "repo", "FileEdit path=/x"},
      {R"({"kind":"search"})", "/repo", R"(Other name=search payload={"kind":"search"})"},
      {R"({"kind":"Read","locations":[{"path":"a"}]})", "/repo",
       R"(Other name=Read payload={"kind":"Read","locations":[{"path":"a"}]})"},
      {R"({"kind":"think","title":"Thinking"})", "/repo", R"(Other name=think payload={"kind":"think","title":"Thinking"})"},
      {R"({"kind":"","title":"T"})", "/repo", R"(Other name= payload={"kind":"","title":"T"})"},
      {R"({"title":"Run tests","kind":3})", "/repo", R"(Other name=Run tests payload={"title":"Run tests","kind":3})"},
      // The payload is the value as it came, its numbers written as they came.
      {R"({"kind":"think","n":1.50,"e":1E+2})", "/repo", R"(Other name=think payload={"kind":"think","n":1.50,"e":1E+2})"},
      {R"("execute")", "/repo", R"(Other name=<null> payload="execute")"},
      {R"([{"kind":"execute"}])", "/repo", R"(Other name=<null> payload=[{"kind":"execute"}])"},
  };
  // Kinds are matched with their case, so "Read" is Other. The name is taken from the kind, even
  // an empty one, and from the title only when the kind is not a string: with "kind":3 the name is
  // "Run tests". A payload that is not an object has no name at all.
  for (const Case& c : cases) {
    const CanonicalAction action = Normalize(c.tool_call, c.cwd);
    EXPECT_EQ(ShowAction(action), c.action) << c.tool_call;
    EXPECT_EQ(action.vendor, "gemini");
    // The directory is carried as given, even a relative one that could not resolve a path.
    EXPECT_EQ(action.cwd, c.cwd);
  }
}

TEST(AcpActionNormalizerTest, ShellActionsCarryTheAnalysersSegments) {
  const CanonicalAction action = Normalize(R"({"kind":"execute","rawInput":{"command":"git status && ls"}})");
  const ShellAnalysis analysis = ShellCommandAnalyzer::Analyze("git status && ls");
  // Comparing with the analyser's own output keeps the two in step; the count below makes sure
  // that "&&" really splits the line and that two empty lists do not pass as equal.
  EXPECT_EQ(action.segments, analysis.segments);
  EXPECT_EQ(action.segments.size(), 2u);
}

TEST(AcpActionNormalizerTest, AnUndefinedToolCallIsABareOtherAction) {
  // A default-constructed element holds no JSON value, so there is neither a name nor a payload to
  // report, but vendor and directory are still filled in.
  const CanonicalAction action = AcpActionNormalizer::Normalize(JsonElement(), "v", "/c");
  EXPECT_EQ(action.kind, ActionKind::kOther);
  EXPECT_EQ(action.vendor, "v");
  EXPECT_EQ(action.cwd, "/c");
  EXPECT_EQ(action.raw_tool_name, std::nullopt);
  EXPECT_EQ(action.raw_payload_json, std::nullopt);
}

}  // namespace
}  // namespace drav

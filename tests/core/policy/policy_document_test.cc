/*
 * Feeds policy text to PolicyDocumentBinder::Bind and checks either the exact refusal message or
 * the document that comes out. One helper turns a result into text for both the refusal table and
 * the list of accepted texts, so a wrong turn in either shows as a plain string mismatch. The
 * scope passed with the text decides which top-level keys are allowed. Limits are tested from both
 * sides: 500 rules and 32 patterns bind, and one more of either is refused.
 */
#include "core/policy/policy_document.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

// Returns the word BOUND on success, which matches no refusal message, so a text that binds by
// mistake fails its row instead of looking like an empty error.
std::string BindError(std::string_view text, PolicyScope scope = PolicyScope::kUser) {
  Result<PolicyDocument> document = PolicyDocumentBinder::Bind(text, scope);
  return document ? "BOUND" : document.error().message;
}

// Supplies a valid version and the rules key, so a refusal comes from the rule text itself. That
// text must bring its own indentation and line ends.
std::string Rules(std::string_view rules) { return "version: 1\nrules:\n" + std::string(rules); }

// The rules are identical copies, and 500 of them bind, so duplicates are counted and not refused.
std::string ManyRules(size_t count) {
  std::string text = "version: 1\nrules:\n";
  for (size_t i = 0; i < count; ++i) text += "  - {match: {kind: shell, command: [ls]}, outcome: allow}\n";
  return text;
}

std::string ManyPatterns(size_t count) {
  std::string list;
  // ManyPatterns(2) lists p0, p1. The std::string around p is needed, since two character pointers
  // cannot be added.
  for (size_t i = 0; i < count; ++i) list += (i ? ", " : "") + std::string("p") + std::to_string(i);
  return Rules("  - {match: {kind: shell, command: [" + list + "]}, outcome: deny}\n");
}

TEST(PolicyDocumentBinderTest, RefusalsInCheckOrder) {
  struct Case {
    std::string text;
    std::string_view message;
    // Rows without a scope are bound as user documents. The caps rows use both scopes to show that
    // the message names the one in use.
    PolicyScope scope = PolicyScope::kUser;
  };
  const Case cases[] = {
      {"", "'version' must be 1"},
      {"version: 2", "'version' must be 1"},
      {"version: 1.0", "'version' must be 1"},
      {"version: [1]", "'version' must be 1"},
      {"a: 1\nb: |\n  x\n\tc: 1\n", "line 4: tab in indentation"},
      {"colour: red", "unknown key 'colour'"},
      {"version: 1\ncaps: {}", "'caps' is a server-scope field and invalid in a repo document", PolicyScope::kRepo},
      {"version: 1\ncaps: {}", "'caps' is a server-scope field and invalid in a user document"},
      {"version: 1\nenforcement: x", "'enforcement' is a server-scope field and invalid in a user document"},
      {"version: 1\nrepo_allow: /src", "'repo_allow' is a user-scope field and invalid in a repo document",
       PolicyScope::kRepo},
      {"version: 1\nrepo_allow: [src]", "'repo_allow' entries must be absolute paths"},
      {"version: 1\nrules: x", "'rules' must be a sequence"},
      {"version: 1\nrules: {a: b}", "'rules' must be a sequence"},
      {ManyRules(501), "more than 500 rules"},
      {Rules("  - x\n"), "each rule must be a mapping"},
      {Rules("  - {match: {kind: shell}, outcome: allow, note: x}\n"), "unknown rule key 'note'"},
      {Rules("  - {match: shell, outcome: allow}\n"), "rule is missing 'match'"},
      {Rules("  - {outcome: allow}\n"), "rule is missing 'match'"},
      {Rules("  - {match: {kind: shell}, outcome: [allow]}\n"), "rule is missing 'outcome'"},
      {Rules("  - {match: {kind: shell}, outcome: Allow}\n"), "unknown outcome 'Allow'"},
      {Rules("  - {match: {kind: shell}, outcome: allow, reason: [x]}\n"), "'reason' must be a string"},
      {Rules("  - {match: {command: ls}, outcome: allow}\n"), "matcher is missing 'kind'"},
      {Rules("  - {match: {kind: Shell}, outcome: allow}\n"), "unknown kind 'Shell'"},
      {Rules("  - {match: {kind: shell, path: /x}, outcome: deny}\n"), "'path' is not a matcher field for kind 'shell'"},
      {Rules("  - {match: {kind: other, server: x}, outcome: deny}\n"), "'server' is not a matcher field for kind 'other'"},
      {Rules("  - {match: {kind: shell, command: '  '}, outcome: deny}\n"), "empty pattern in 'command'"},
      {Rules("  - {match: {kind: shell, exact: yes}, outcome: deny}\n"), "'exact' must be true or false"},
      {Rules("  - {match: {kind: shell, exact: [true]}, outcome: deny}\n"), "'exact' must be true or false"},
      {Rules("  - {match: {kind: network, port: 0}, outcome: deny}\n"), "'port' must be a port number"},
      {Rules("  - {match: {kind: network, port: 65536}, outcome: deny}\n"), "'port' must be a port number"},
      {Rules("  - {match: {kind: network, port: 44x}, outcome: deny}\n"), "'port' must be a port number"},
      {Rules("  - {match: {kind: network, port: 99999999999}, outcome: deny}\n"), "'port' must be a port number"},
      {Rules("  - {match: {kind: network, host: {a: b}}, outcome: deny}\n"),
       "'host' must be a string or a list of strings"},
      {Rules("  - {match: {kind: file_read, path: [[a]]}, outcome: deny}\n"), "'path' entries must be strings"},
      {ManyPatterns(33), "more than 32 patterns in 'command'"},
      {Rules("  - {match: {kind: file_edit, path: ['']}, outcome: deny}\n"), "empty pattern in 'path'"},
      {"version: 1\njudge: off", "'judge' must be a mapping"},
      {"version: 1\njudge: {mode: off, model: x}", "unknown judge key 'model'"},
      {"version: 1\njudge: {prompt: x}", "'judge' is missing 'mode'"},
      {"version: 1\njudge: {mode: on}", "unknown judge mode 'on'"},
      {"version: 1\njudge: {mode: off, prompt: [x]}", "'prompt' must be a string"},
  };
  // The text is printed on failure because the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(BindError(c.text, c.scope), c.message) << c.text;
}

TEST(PolicyDocumentBinderTest, BindsTheSchema) {
  // These are near neighbours of refused texts. A quoted '1' is a valid version though 1.0 is not,
  // an org document may hold the caps and enforcement keys that a user document may not, and a
  // port may be a string with blanks and a plus sign around 443.
  const std::pair<std::string, PolicyScope> accepted[] = {
      {"version: 1", PolicyScope::kUser},
      {"version: '1'\nrules: []", PolicyScope::kRepo},
      {"version: 1\ncaps: {}\nenforcement: [x]", PolicyScope::kOrg},
      {ManyRules(500), PolicyScope::kUser},
      {ManyPatterns(32), PolicyScope::kUser},
      {Rules("  - {match: {kind: network, port: '443'}, outcome: deny}\n"), PolicyScope::kUser},
      {Rules("  - {match: {kind: network, port: ' +443 '}, outcome: deny}\n"), PolicyScope::kUser},
  };
  for (const auto& [text, scope] : accepted) EXPECT_EQ(BindError(text, scope), "BOUND") << text;

  // Mixes single values and lists on purpose: repo_allow, host and server are written as plain
  // strings and must come out as lists of one. Wildcards are kept as written and not expanded at
  // this stage.
  Result<PolicyDocument> document = PolicyDocumentBinder::Bind(
      "version: 1\n"
      "repo_allow: /src/*\n"
      "rules:\n"
      "  - match:\n"
      "      kind: shell\n"
      "      command: [ls, 'git status']\n"
      "      exact: true\n"
      "    outcome: allow\n"
      "    reason: listing is fine\n"
      "  - match: {kind: network, host: '*.example.com', port: 443}\n"
      "    outcome: ask\n"
      "  - match: {kind: mcp_tool, server: github, tool: [create_*]}\n"
      "    outcome: deny\n"
      "judge: {mode: unmatched}\n",
      PolicyScope::kUser);
  // Prints the binder's message on failure and guards the accesses below.
  ASSERT_TRUE(document) << document.error().message;
  ASSERT_EQ(document->rules.size(), 3u);
  // The whole rule is compared, so fields not named here must still hold their defaults. That
  // catches a value bound to the wrong field.
  EXPECT_EQ(document->rules[0],
            (PolicyRule{RuleMatcher{.kind = ActionKind::kShell, .command = {"ls", "git status"}, .exact = true},
                        RuleOutcome::kAllow, "listing is fine"}));
  // A rule without a reason gets nullopt and not an empty string.
  EXPECT_EQ(document->rules[1],
            (PolicyRule{RuleMatcher{.kind = ActionKind::kNetwork, .host = {"*.example.com"}, .port = 443},
                        RuleOutcome::kAsk, std::nullopt}));
  EXPECT_EQ(document->rules[2],
            (PolicyRule{RuleMatcher{.kind = ActionKind::kMcpTool, .server = {"github"}, .tool = {"create_*"}},
                        RuleOutcome::kDeny, std::nullopt}));
  // The prompt is optional and stays nullopt when absent, whereas a judge section without a mode
  // is refused.
  EXPECT_EQ(document->judge, (JudgeConfig{"unmatched", std::nullopt}));
  EXPECT_EQ(document->repo_allow, std::vector<std::string>{"/src/*"});
}

TEST(PolicyDocumentBinderTest, ScopeNames) {
  EXPECT_EQ(PolicyDocumentBinder::ScopeName(PolicyScope::kRepo), "repo");
  EXPECT_EQ(PolicyDocumentBinder::ScopeName(PolicyScope::kUser), "user");
  // Parsing expects the capitalised name and refuses the lowercase one that ScopeName returns, so
  // the output of one cannot be fed to the other.
  EXPECT_EQ(ParsePolicyScope("Repo"), PolicyScope::kRepo);
  // A number is read as a scope's value: 4 gives kUser, while 7 belongs to no scope and gives
  // nullopt.
  EXPECT_EQ(ParsePolicyScope("4"), PolicyScope::kUser);
  EXPECT_EQ(ParsePolicyScope("repo"), std::nullopt);
  EXPECT_EQ(ParsePolicyScope("7"), std::nullopt);
}

}  // namespace
}  // namespace drav

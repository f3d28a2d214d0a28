/*
 * Exercises policy decisions from the bottom up: splitting an action into components, matching one
 * rule against one component, resolving paths, and then the full evaluation over several scopes.
 * The helpers turn YAML text into bound documents, gather those into a snapshot and analyse shell
 * commands, so the tests can feed plain text to the engine. Two kinds of matching run through it:
 * the loose restrictive match that serves deny and ask, and the strict cover that an allow needs
 * for the whole action. The tests share helpers and constants but no mutable state.
 */
#include "core/policy/policy_engine.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

// A bind failure is recorded as a test failure but does not stop the test: the caller then gets an
// empty PolicyDocument in place of the parsed one. The error text is read only when the
// expectation fails, since gtest evaluates the streamed part on failure alone.
PolicyScopeDocument Document(PolicyScope scope, std::string_view text) {
  Result<PolicyDocument> document = PolicyDocumentBinder::Bind(text, scope);
  EXPECT_TRUE(document) << document.error().message;
  return PolicyScopeDocument{scope, "/p", std::string(text), document ? *document : PolicyDocument{}};
}

// The id must be computed from snapshot.documents, after the move, because the parameter no longer
// holds the documents by then. Repository allows count by default, so a test that wants them
// ignored has to pass false.
PolicySnapshot Snapshot(std::vector<PolicyScopeDocument> documents, bool repo_opted_in = true) {
  PolicySnapshot snapshot;
  snapshot.documents = std::move(documents);
  snapshot.id = PolicySnapshotBuilder::ComputeId(snapshot.documents);
  snapshot.repo_allow_opted_in = repo_opted_in;
  return snapshot;
}

// The raw command is kept next to the analysis result. When the analyzer refuses a command, that
// text is what a restrictive rule is matched against.
CanonicalAction Shell(std::string_view command) {
  const ShellAnalysis analysis = ShellCommandAnalyzer::Analyze(command);
  return CanonicalAction{.kind = ActionKind::kShell,
                         .command = std::string(command),
                         .analyzed = analysis.analyzed,
                         .segments = analysis.segments};
}

// The index is the zero-based position of the rule within its own document, so the second rule of
// the user file is Ref(kUser, 1, ...).
MatchedRuleRef Ref(PolicyScope scope, int32_t index, RuleOutcome outcome,
                   std::optional<std::string> reason = std::nullopt) {
  return MatchedRuleRef{scope, index, outcome, std::move(reason)};
}

constexpr PolicyScope kOrg = PolicyScope::kOrg;
constexpr PolicyScope kRepo = PolicyScope::kRepo;
constexpr PolicyScope kUser = PolicyScope::kUser;

// Restriction components are what deny and ask rules look at, coverage components are what allow
// rules must account for. The two lists agree for a well-understood action and part ways when
// something is unknown.
TEST(PolicyComponentsTest, RestrictionAndCoverageByKind) {
  const CanonicalAction two_segments = Shell("git add . && git commit -m x");
  EXPECT_EQ(PolicyComponents::RestrictionOf(two_segments).size(), 2u);
  EXPECT_EQ(PolicyComponents::CoverageOf(two_segments).size(), 2u);

  // The command substitution makes the analyzer refuse the command. It then yields one restriction
  // component holding the whole text, and nothing that an allow could cover.
  const CanonicalAction refused = Shell("rm -rf $(pwd)");
  EXPECT_EQ(PolicyComponents::RestrictionOf(refused),
            std::vector<ActionComponent>{RawShellComponent{"rm -rf $(pwd)"}});
  EXPECT_TRUE(PolicyComponents::CoverageOf(refused).empty());

  // Being marked as analysed is not enough for coverage; without segments the list stays empty.
  const CanonicalAction analysed_without_segments{.kind = ActionKind::kShell, .command = "x", .analyzed = true};
  EXPECT_TRUE(PolicyComponents::CoverageOf(analysed_without_segments).empty());

  // A read that names no path still yields a sentinel, which gives a deny on the bare kind
  // something to hit.
  const CanonicalAction read_nothing{.kind = ActionKind::kFileRead};
  EXPECT_EQ(PolicyComponents::RestrictionOf(read_nothing), std::vector<ActionComponent>{SentinelComponent{}});
  EXPECT_TRUE(PolicyComponents::CoverageOf(read_nothing).empty());

  const CanonicalAction other_unnamed{.kind = ActionKind::kOther, .raw_tool_name = ""};
  EXPECT_TRUE(PolicyComponents::CoverageOf(other_unnamed).empty());

  // A server without a tool is incomplete and falls back to the sentinel, just like the read
  // without a path.
  const CanonicalAction mcp_half{.kind = ActionKind::kMcpTool, .server = "github"};
  EXPECT_EQ(PolicyComponents::RestrictionOf(mcp_half), std::vector<ActionComponent>{SentinelComponent{}});

  // Two paths become two components in their original order, so an allow has to cover both.
  const CanonicalAction edit{.kind = ActionKind::kFileEdit, .paths = {"/a", "/b"}};
  EXPECT_EQ(PolicyComponents::CoverageOf(edit),
            (std::vector<ActionComponent>{PathComponent{"/a"}, PathComponent{"/b"}}));

  // Components compare by content, not identity; the vector comparisons in this test rely on such
  // equality.
  EXPECT_EQ(ActionComponent(ShellSegmentComponent{ShellSegment{{"ls", "-l"}}}),
            ActionComponent(ShellSegmentComponent{ShellSegment{{"ls", "-l"}}}));
}

// Checks both kinds of match for the same rule and component. A row with true, false is a rule
// strong enough to deny the action but not to allow it.
TEST(RuleMatchTest, RestrictiveAndCoveringMatches) {
  struct Case {
    std::string_view rule;  // one rule of a user document
    CanonicalAction action;
    bool restrictive;       // hits the first restriction component
    bool covers;            // covers the first restriction component
  };
  // Refused because of the substitution, so rules are tried against the raw text. There 'rm -rf'
  // is found inside the echo, while the exact rule with two spaces is not.
  const CanonicalAction refused_rm = Shell("echo $(rm -rf /)");
  // The missing port matters: a rule that asks for port 443 does not match this action at all, but
  // a rule naming just the host does.
  const CanonicalAction host_no_port{.kind = ActionKind::kNetwork, .host = "api.example.com"};
  const CanonicalAction host_443{.kind = ActionKind::kNetwork, .host = "api.example.com", .port = 443};
  const Case cases[] = {
      {"{kind: shell, command: 'rm -rf'}", refused_rm, true, false},
      {"{kind: shell, command: 'rm  -rf', exact: true}", refused_rm, false, false},
      {"{kind: shell, command: 'rm -rf /'}", refused_rm, true, false},
      {"{kind: shell}", refused_rm, true, false},
      {"{kind: shell, command: 'git push'}", Shell("sudo git push"), true, false},
      {"{kind: shell, command: 'git push *'}", Shell("git push origin"), true, true},
      {"{kind: shell, command: 'git push', exact: true}", Shell("sudo git push"), false, false},
      // A denied program run by its path or spelt with backslashes is still
      // that program; an allow covers only its own name.
      {"{kind: shell, command: 'rm *'}", Shell("/bin/rm -rf build"), true, false},
      {"{kind: shell, command: 'rm *'}", Shell("/usr/bin/rm -rf build"), true, false},
      {"{kind: shell, command: 'rm *', exact: true}", Shell("./rm -rf build"), true, false},
      {"{kind: shell, command: 'rm *'}", Shell("r\\m -rf build"), true, false},
      {"{kind: shell, command: 'rm *'}", Shell("\\r\\m -rf build; ls"), true, false},
      {"{kind: shell, command: 'rm *'}", Shell("/bin/rmdir build"), false, false},
      {"{kind: file_read}", CanonicalAction{.kind = ActionKind::kFileRead}, true, false},
      {"{kind: file_read, path: '*'}", CanonicalAction{.kind = ActionKind::kFileRead}, false, false},
      {"{kind: file_edit}", CanonicalAction{.kind = ActionKind::kFileRead, .paths = {"/a"}}, false, false},
      {"{kind: file_read, path: '/src/*'}", CanonicalAction{.kind = ActionKind::kFileRead, .paths = {"/src/a/b"}},
       true, true},
      {"{kind: network, host: '*.example.com', port: 443}", host_no_port, false, false},
      {"{kind: network, host: '*.example.com', port: 443}", host_443, true, true},
      {"{kind: network, host: '*.example.com'}", host_no_port, true, true},
      {"{kind: mcp_tool, server: github, tool: 'create_*'}",
       CanonicalAction{.kind = ActionKind::kMcpTool, .server = "github", .tool = "create_issue"}, true, true},
      {"{kind: mcp_tool, tool: 'delete_*'}",
       CanonicalAction{.kind = ActionKind::kMcpTool, .server = "github", .tool = "create_issue"}, false, false},
      {"{kind: other, tool: WebSearch}", CanonicalAction{.kind = ActionKind::kOther, .raw_tool_name = "WebSearch"},
       true, true},
  };
  for (const Case& c : cases) {
    // The outcome is deny in each row, even where covers is expected to be true, so Covers must
    // judge the match alone and leave the outcome to its caller.
    const std::string text = "version: 1\nrules:\n  - match: " + std::string(c.rule) + "\n    outcome: deny\n";
    const PolicyScopeDocument document = Document(kUser, text);
    // Has to be an ASSERT, because front() on an empty rule list is undefined.
    ASSERT_EQ(document.document.rules.size(), 1u) << c.rule;
    const PolicyRule& rule = document.document.rules.front();
    // Copied by value, since front() returns a reference into the vector, which would dangle if
    // that vector is a temporary.
    const ActionComponent component = PolicyComponents::RestrictionOf(c.action).front();
    EXPECT_EQ(RuleMatch::Restrictive(rule, c.action, component), c.restrictive) << c.rule;
    EXPECT_EQ(RuleMatch::Covers(rule, component, c.action.kind), c.covers) << c.rule;
  }
}

TEST(LexicalPathsTest, ResolvesWithoutTouchingTheFileSystem) {
  struct Case {
    std::optional<std::string> cwd;
    std::optional<std::string> path;
    std::optional<std::string> resolved;
  };
  // Segments are folded one at a time: /repo plus src/../lib/./a.txt enters src, leaves it, enters
  // lib, skips the dot and ends at /repo/lib/a.txt. Going above the root stays at the root.
  // Backslashes act as separators, yet a leading one does not make the path absolute, so \a\b
  // lands under /repo. An absolute path needs no working directory; a relative one needs an
  // absolute directory.
  const Case cases[] = {
      {"/repo", "src/../lib/./a.txt", "/repo/lib/a.txt"},
      {"/", "../../x", "/x"},
      {std::nullopt, "//a//b///", "/a/b"},
      {"relative", "a", std::nullopt},
      {"/repo", "  ", std::nullopt},
      {"/repo", std::nullopt, std::nullopt},
      {"  ", "a", std::nullopt},
      {"/repo", "\\a\\b", "/repo/a/b"},
      {"/repo", "..", "/"},
      {"/", "/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LexicalPaths::TryResolve(c.cwd, c.path), c.resolved) << c.cwd.value_or("-") << " " << c.path.value_or("-");
  }
}

// The strongest outcome wins, whatever the scope or the position of the document in the snapshot.
TEST(PolicyEngineTest, DenyBeforeAskBeforeAllowAcrossScopes) {
  const CanonicalAction push = Shell("git push origin");
  const PolicyScopeDocument org_ask =
      Document(kOrg, "version: 1\nrules:\n  - {match: {kind: shell, command: 'git push *'}, outcome: ask}\n");
  const PolicyScopeDocument user_deny = Document(
      kUser,
      "version: 1\nrules:\n  - {match: {kind: shell, command: ls}, outcome: deny}\n"
      "  - {match: {kind: shell, command: 'git *'}, outcome: deny, reason: no git}\n"
      "  - {match: {kind: shell, command: 'git push'}, outcome: deny}\n");
  const PolicyScopeDocument repo_allow =
      Document(kRepo, "version: 1\nrules:\n  - {match: {kind: shell, command: '*'}, outcome: allow}\n");

  // Rule 0 names ls and misses, rule 1 matches through 'git *'. That one is reported with its
  // reason; rule 2 does not appear in the result.
  EXPECT_EQ(PolicyEngine::Evaluate(Snapshot({user_deny, org_ask}), push, false),
            (PolicyEvaluation{PolicyOutcome::kDeny, {Ref(kUser, 1, RuleOutcome::kDeny, "no git")}}));
  EXPECT_EQ(PolicyEngine::Evaluate(Snapshot({repo_allow, org_ask}), push, false),
            (PolicyEvaluation{PolicyOutcome::kAsk, {Ref(kOrg, 0, RuleOutcome::kAsk)}}));
  EXPECT_EQ(PolicyEngine::Evaluate(Snapshot({repo_allow}), push, false),
            (PolicyEvaluation{PolicyOutcome::kAllow, {Ref(kRepo, 0, RuleOutcome::kAllow)}}));
  // The same snapshot allowed the push just above. With the last argument set to true, the allow
  // no longer counts and the action stays undecided.
  EXPECT_EQ(PolicyEngine::Evaluate(Snapshot({repo_allow}), push, true), PolicyEvaluation{});
  EXPECT_EQ(PolicyEngine::Evaluate(Snapshot({}), push, false), PolicyEvaluation{});
  // Degradation by itself decides nothing: without a matching rule the result is still the default
  // evaluation.
  PolicySnapshot degraded = Snapshot({});
  degraded.degraded = true;
  degraded.degradations = {"user policy at /x ignored: line 1: tab in indentation"};
  EXPECT_EQ(PolicyEngine::Evaluate(degraded, push, true), PolicyEvaluation{});
}

TEST(PolicyEngineTest, AllowNeedsEveryComponentCovered) {
  const PolicyScopeDocument repo = Document(
      kRepo, "version: 1\nrules:\n  - {match: {kind: shell, command: ['git add *', 'git commit *']}, outcome: allow}\n");
  const PolicyScopeDocument user =
      Document(kUser, "version: 1\nrules:\n  - {match: {kind: shell, command: 'npm test'}, outcome: allow, reason: t}\n");
  // Segments one and three are covered by the repo rule and segment two by the user rule, so
  // allows from different scopes add up. The repo rule is listed once although it covers two
  // segments.
  const CanonicalAction three = Shell("git add . && npm test && git commit -m x");
  EXPECT_EQ(PolicyEngine::Evaluate(Snapshot({repo, user}), three, false),
            (PolicyEvaluation{PolicyOutcome::kAllow,
                              {Ref(kRepo, 0, RuleOutcome::kAllow), Ref(kUser, 0, RuleOutcome::kAllow, "t")}}));
  // One uncovered component leaves the whole action undecided.
  EXPECT_EQ(PolicyEngine::Evaluate(Snapshot({repo}), three, false), PolicyEvaluation{});
  // A refused command has nothing to cover.
  const PolicyScopeDocument everything =
      Document(kUser, "version: 1\nrules:\n  - {match: {kind: shell}, outcome: allow}\n");
  // An empty coverage list must not count as fully covered, or a bare kind allow would let refused
  // commands through.
  EXPECT_EQ(PolicyEngine::Evaluate(Snapshot({everything}), Shell("ls > out"), false), PolicyEvaluation{});
}

TEST(PolicyEngineTest, RepositoryAllowsApplyOnlyWhenOptedIn) {
  const PolicyScopeDocument repo = Document(
      kRepo,
      "version: 1\nrules:\n  - {match: {kind: shell}, outcome: allow}\n"
      "  - {match: {kind: shell, command: 'rm *'}, outcome: deny}\n");
  const PolicySnapshot not_opted = Snapshot({repo}, false);
  EXPECT_EQ(PolicyEngine::Evaluate(not_opted, Shell("ls"), false), PolicyEvaluation{});
  // The opt-in governs allows alone; a deny from the same repository file applies without it.
  EXPECT_EQ(PolicyEngine::Evaluate(not_opted, Shell("rm x"), false).outcome, PolicyOutcome::kDeny);
  // The count is one because the deny rule is not an ignored rule.
  EXPECT_EQ(not_opted.IgnoredRepoAllowRules(), 1u);
  const PolicySnapshot opted = Snapshot({repo}, true);
  EXPECT_EQ(PolicyEngine::Evaluate(opted, Shell("ls"), false).outcome, PolicyOutcome::kAllow);
  EXPECT_EQ(opted.IgnoredRepoAllowRules(), 0u);
  // The id is derived from the documents, so flipping the opt-in leaves it unchanged.
  EXPECT_EQ(opted.id, not_opted.id);
}

}  // namespace
}  // namespace drav

// What the approval policy costs, against peers on the same inputs: reading
// a 500-rule approvals.yaml (our reader against yaml-cpp's YAML::Load),
// matching 10,000 path/pattern pairs (GlobPattern against glibc fnmatch(3)),
// and evaluating shell commands against a 500-rule snapshot.

#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/policy/approvals_yaml.h"
#include "core/policy/glob_pattern.h"
#include "core/policy/policy_engine.h"

namespace drav {
namespace {

// Cycles through four rule shapes, 125 of each, so a parser meets block and flow mappings, both
// quote styles, comments and a literal block scalar in one text. The number in each rule keeps all
// 500 distinct.
std::string FiveHundredRules() {
  std::string text = "version: 1\n# the team's rules\nrules:\n";
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      // Shell rules land on multiples of four, so the last is number 496, with only three rules
      // after it. BM_EvaluateFiveHundredRules names tool496 for that reason; changing the rule
      // count or this case moves the late match it relies on.
      case 0:
        text += "  - match:\n      kind: shell\n      command: [\"tool" + n + " build *\", 'tool" + n +
                " test']\n    outcome: allow\n    reason: builds are fine\n";
        break;
      case 1:
        text += "  - match: {kind: file_edit, path: [\"/src/module" + n + "/*\"]}\n    outcome: ask\n";
        break;
      case 2:
        text += "  - match:\n      kind: network\n      host: api" + n + ".example.com\n      port: 443\n"
                "    outcome: deny\n    reason: |\n      No calls to this host.\n      Ask the owner.\n";
        break;
      default:
        text += "  - match: {kind: mcp_tool, server: github, tool: [\"create_" + n + "_*\"]}  # tools\n"
                "    outcome: allow\n";
    }
  }
  return text + "judge:\n  mode: unmatched\n";
}

void BM_ApprovalsYamlParse(benchmark::State& state) {
  const std::string text = FiveHundredRules();
  for (auto _ : state) {
    // The result lives inside the loop body, so destroying the parsed tree is timed along with
    // building it, as in BM_YamlCppLoad.
    Result<YamlMapping> root = ApprovalsYaml::Parse(text);
    if (!root) state.SkipWithError(root.error().message.c_str());
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApprovalsYamlParse);

void BM_YamlCppLoad(benchmark::State& state) {
  const std::string text = FiveHundredRules();
  for (auto _ : state) {
    // Load reports malformed text by throwing, so there is no result to check here.
    YAML::Node root = YAML::Load(text);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YamlCppLoad);

// Paths and patterns as rules write them: prefixes with a star, suffixes,
// one-character wildcards; about a third match.
std::vector<std::pair<std::string, std::string>> PathPairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i % 97);
    // The extension follows the parity of i: odd gives .cc, even gives .md. Cases 1 and 2 below
    // each ask for the other one, so they measure misses.
    const std::string path = "/home/dev/src/project" + n + "/lib/module" + std::to_string(i % 13) + "/file" +
                             std::to_string(i) + (i % 2 ? ".cc" : ".md");
    std::string pattern;
    switch (i % 4) {
      // Takes the project number from the same path, so all 2,500 of these pairs match once the
      // star may cross slashes.
      case 0: pattern = "/home/dev/src/project" + n + "/*"; break;
      case 1: pattern = "*.md"; break;
      case 2: pattern = "/home/dev/src/project?/lib/*/file*.cc"; break;
      // Matches only modules 10 to 12: i = 11 gives module11 and a match, i = 3 gives module3 and
      // none. That adds 577 matches to the 2,500 of case 0.
      default: pattern = "*/module1?/*"; break;
    }
    // The pattern goes first, the order in which both matching loops unpack the pair.
    pairs.emplace_back(std::move(pattern), path);
  }
  return pairs;
}

void BM_GlobPatternIsMatch(benchmark::State& state) {
  const auto pairs = PathPairs();
  for (auto _ : state) {
    int matches = 0;
    for (const auto& [pattern, path] : pairs) matches += GlobPattern::IsMatch(pattern, path);
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs.size()));
}
BENCHMARK(BM_GlobPatternIsMatch);

void BM_Fnmatch(benchmark::State& state) {
  const auto pairs = PathPairs();
  for (auto _ : state) {
    int matches = 0;
    for (const auto& [pattern, path] : pairs) matches += ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs.size()));
}
BENCHMARK(BM_Fnmatch);

void BM_EvaluateFiveHundredRules(benchmark::State& state) {
  const std::string text = FiveHundredRules();
  Result<PolicyDocument> document = PolicyDocumentBinder::Bind(text, PolicyScope::kUser);
  if (!document) {
    state.SkipWithError(document.error().message.c_str());
    // Without a document there is nothing to dereference below, so this leaves before the timed
    // loop.
    return;
  }
  PolicySnapshot snapshot;
  snapshot.documents.push_back(PolicyScopeDocument{PolicyScope::kUser, "/config/approvals.yaml", text, *document});
  // The id is computed from the documents, so they must be in place first.
  snapshot.id = PolicySnapshotBuilder::ComputeId(snapshot.documents);
  // Two segments, each allowed by a late rule: every rule is walked for the
  // deny and ask passes, then the allow search.
  const std::string command = "tool496 build all && tool496 test";
  // Analysed once, outside the loop: the figure covers evaluation alone, not the splitting of the
  // command.
  const ShellAnalysis analysis = ShellCommandAnalyzer::Analyze(command);
  const CanonicalAction action{
      .kind = ActionKind::kShell, .command = command, .analyzed = analysis.analyzed, .segments = analysis.segments};
  for (auto _ : state) {
    PolicyEvaluation evaluation = PolicyEngine::Evaluate(snapshot, action, false);
    // Guards the figure: an evaluation that ended in another outcome would not have measured the
    // intended walk to a late allow rule.
    if (evaluation.outcome != PolicyOutcome::kAllow) state.SkipWithError("not allowed");
    benchmark::DoNotOptimize(evaluation);
  }
}
BENCHMARK(BM_EvaluateFiveHundredRules);

}  // namespace
}  // namespace drav

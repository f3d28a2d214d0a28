/*
 * Binds the YAML text of an approvals file to a PolicyDocument and refuses the whole document at
 * the first thing it does not accept. Bind parses the text, BindRoot checks keys, scope and
 * version, and BindRule, BindMatcher and BindJudge read the parts. These helpers report a problem
 * by throwing through Refuse, and Bind turns that into an Error, so the exception does not reach
 * callers. The functions at the end convert scopes to and from text.
 */
#include "core/policy/policy_document.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "core/base/unicode_space.h"
#include "core/policy/approvals_yaml.h"
#include "core/policy/shell_analysis.h"

namespace drav {
namespace {

// A refusal inside the binder; Bind turns it into the Error.
struct BindRefusal {
  std::string message;
};

// Does not return, which is why callers use a pointer right after `if (!x) Refuse(...)` without an
// else.
[[noreturn]] void Refuse(std::string message) { throw BindRefusal{std::move(message)}; }

std::string InQuotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// One value of 'kind' as written in the file, the ActionKind it stands for, and the fields allowed
// beside it.
struct KindFields {
  std::string_view name;
  ActionKind kind;
  std::initializer_list<std::string_view> fields;
};

// A field listed here is only permitted; BindMatcher must read it as well, or it would be accepted
// without effect.
const KindFields kKinds[] = {
    {"shell", ActionKind::kShell, {"command", "exact"}},
    {"file_edit", ActionKind::kFileEdit, {"path"}},
    {"file_read", ActionKind::kFileRead, {"path"}},
    {"network", ActionKind::kNetwork, {"host", "port"}},
    {"mcp_tool", ActionKind::kMcpTool, {"server", "tool"}},
    {"other", ActionKind::kOther, {"tool"}},
};

// Reads a field that may be a single string or a list of strings. An absent field and an empty
// list both give no patterns; a blank pattern is refused in either form.
std::vector<std::string> Patterns(const YamlNode* node, std::string_view field) {
  std::vector<std::string> patterns;
  if (!node) return patterns;
  if (const YamlScalar* scalar = node->AsScalar()) {
    patterns.push_back(scalar->value);
  } else if (const YamlSequence* sequence = node->AsSequence()) {
    for (const YamlNode& item : sequence->items) {
      const YamlScalar* text = item.AsScalar();
      if (!text) Refuse(InQuotes(field) + " entries must be strings");
      patterns.push_back(text->value);
    }
  } else {
    Refuse(InQuotes(field) + " must be a string or a list of strings");
  }
  if (patterns.size() > PolicyDocumentBinder::kMaxPatterns) {
    Refuse("more than " + std::to_string(PolicyDocumentBinder::kMaxPatterns) + " patterns in " + InQuotes(field));
  }
  for (const std::string& pattern : patterns) {
    if (IsBlankText(pattern)) Refuse("empty pattern in " + InQuotes(field));
  }
  return patterns;
}

// A 32-bit decimal integer, surrounding white space and a sign allowed.
std::optional<int64_t> ParsePolicyInt32(std::string_view text) {
  text = TrimWhiteSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // 64 bits wide so that the magnitude of INT32_MIN, 2147483648, fits before it is negated.
  // "3000000000" parses too and is refused by the range check below.
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requires the number to reach the end of the text: "80x" stops at the "x" and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return value;
}

// Binds the 'match' part of a rule. The kind is settled first, because it determines which other
// keys are legal.
RuleMatcher BindMatcher(const YamlMapping& node) {
  const YamlNode* kind_node = node.Find("kind");
  const YamlScalar* kind_text = kind_node ? kind_node->AsScalar() : nullptr;
  if (!kind_text) Refuse("matcher is missing 'kind'");
  const KindFields* kind = nullptr;
  for (const KindFields& entry : kKinds) {
    if (entry.name == kind_text->value) kind = &entry;
  }
  if (!kind) Refuse("unknown kind " + InQuotes(kind_text->value));
  // Refuses fields of another kind before any is read, so the reads below need not look at the
  // kind: 'port' in a "shell" matcher stops here.
  for (const auto& [key, value] : node.entries) {
    if (key == "kind") continue;
    if (std::find(kind->fields.begin(), kind->fields.end(), key) == kind->fields.end()) {
      Refuse(InQuotes(key) + " is not a matcher field for kind " + InQuotes(kind_text->value));
    }
  }
  RuleMatcher matcher;
  matcher.kind = kind->kind;
  matcher.command = Patterns(node.Find("command"), "command");
  // The parsed form is dropped; this only checks that each pattern parses, and the matcher keeps
  // the texts.
  for (const std::string& pattern : matcher.command) {
    if (!ShellTokenPattern::Parse(pattern)) Refuse("empty pattern in 'command'");
  }
  if (const YamlNode* exact = node.Find("exact")) {
    const YamlScalar* text = exact->AsScalar();
    // Compared as text, so "True" and "yes" are refused, as is a list or a mapping.
    if (!text || (text->value != "true" && text->value != "false")) Refuse("'exact' must be true or false");
    matcher.exact = text->value == "true";
  }
  if (const YamlNode* port = node.Find("port")) {
    const YamlScalar* text = port->AsScalar();
    const std::optional<int64_t> value = text ? ParsePolicyInt32(text->value) : std::nullopt;
    // "443" passes, "0" and "70000" do not. A value that is no scalar ends here too, and the range
    // makes the cast below lossless.
    if (!value || *value < 1 || *value > 65535) Refuse("'port' must be a port number");
    matcher.port = static_cast<int32_t>(*value);
  }
  matcher.path = Patterns(node.Find("path"), "path");
  matcher.host = Patterns(node.Find("host"), "host");
  matcher.server = Patterns(node.Find("server"), "server");
  matcher.tool = Patterns(node.Find("tool"), "tool");
  return matcher;
}

// Binds one entry of 'rules'. The outcome and reason are checked before the matcher's contents, so
// a rule with both an unknown outcome and an unknown kind is refused for its outcome.
PolicyRule BindRule(const YamlNode& node) {
  const YamlMapping* rule = node.AsMapping();
  if (!rule) Refuse("each rule must be a mapping");
  for (const auto& [key, value] : rule->entries) {
    if (key != "match" && key != "outcome" && key != "reason") Refuse("unknown rule key " + InQuotes(key));
  }
  const YamlNode* match = rule->Find("match");
  // A 'match' that is present but no mapping gets the same message as an absent one.
  if (!match || !match->AsMapping()) Refuse("rule is missing 'match'");
  const YamlNode* outcome_node = rule->Find("outcome");
  const YamlScalar* outcome_text = outcome_node ? outcome_node->AsScalar() : nullptr;
  if (!outcome_text) Refuse("rule is missing 'outcome'");
  PolicyRule bound;
  if (outcome_text->value == "allow") {
    bound.outcome = RuleOutcome::kAllow;
  } else if (outcome_text->value == "ask") {
    bound.outcome = RuleOutcome::kAsk;
  } else if (outcome_text->value == "deny") {
    bound.outcome = RuleOutcome::kDeny;
  } else {
    Refuse("unknown outcome " + InQuotes(outcome_text->value));
  }
  if (const YamlNode* reason = rule->Find("reason")) {
    const YamlScalar* text = reason->AsScalar();
    if (!text) Refuse("'reason' must be a string");
    bound.reason = text->value;
  }
  bound.match = BindMatcher(*match->AsMapping());
  return bound;
}

std::optional<JudgeConfig> BindJudge(const YamlNode* node) {
  // No 'judge' at all stays distinct from a judge whose mode is "off", which binds to a
  // JudgeConfig.
  if (!node) return std::nullopt;
  const YamlMapping* judge = node->AsMapping();
  if (!judge) Refuse("'judge' must be a mapping");
  for (const auto& [key, value] : judge->entries) {
    if (key != "mode" && key != "prompt") Refuse("unknown judge key " + InQuotes(key));
  }
  const YamlNode* mode_node = judge->Find("mode");
  const YamlScalar* mode = mode_node ? mode_node->AsScalar() : nullptr;
  if (!mode) Refuse("'judge' is missing 'mode'");
  if (mode->value != "off" && mode->value != "unmatched") Refuse("unknown judge mode " + InQuotes(mode->value));
  JudgeConfig config{.mode = mode->value, .prompt = std::nullopt};
  if (const YamlNode* prompt = judge->Find("prompt")) {
    const YamlScalar* text = prompt->AsScalar();
    if (!text) Refuse("'prompt' must be a string");
    config.prompt = text->value;
  }
  return config;
}

// Checks the root from the outside in: unknown keys, then keys the scope may not use, then the
// version, and only then the contents. A document of the wrong version is therefore refused before
// its rules are read.
PolicyDocument BindRoot(const YamlMapping& root, PolicyScope scope) {
  for (const auto& [key, value] : root.entries) {
    if (key != "version" && key != "rules" && key != "judge" && key != "caps" && key != "enforcement" &&
        key != "repo_allow") {
      Refuse("unknown key " + InQuotes(key));
    }
  }
  const std::string scope_name(PolicyDocumentBinder::ScopeName(scope));
  if (scope == PolicyScope::kRepo || scope == PolicyScope::kUser) {
    for (std::string_view key : {"caps", "enforcement"}) {
      if (root.Find(key)) Refuse(InQuotes(key) + " is a server-scope field and invalid in a " + scope_name + " document");
    }
  }
  // A repository's file is the branch's to change: only the user may say
  // which repositories may allow.
  if (scope != PolicyScope::kUser && root.Find("repo_allow")) {
    Refuse("'repo_allow' is a user-scope field and invalid in a " + scope_name + " document");
  }
  const YamlNode* version = root.Find("version");
  // Compared as text: "1" passes, "1.0" and "01" do not.
  if (!version || !version->AsScalar() || version->AsScalar()->value != "1") Refuse("'version' must be 1");
  PolicyDocument document;
  if (const YamlNode* rules = root.Find("rules")) {
    const YamlSequence* sequence = rules->AsSequence();
    if (!sequence) Refuse("'rules' must be a sequence");
    // Counted before any rule is bound, so an oversized list is refused without reading its rules.
    if (sequence->items.size() > PolicyDocumentBinder::kMaxRules) {
      Refuse("more than " + std::to_string(PolicyDocumentBinder::kMaxRules) + " rules");
    }
    document.rules.reserve(sequence->items.size());
    for (const YamlNode& rule : sequence->items) document.rules.push_back(BindRule(rule));
  }
  document.judge = BindJudge(root.Find("judge"));
  document.repo_allow = Patterns(root.Find("repo_allow"), "repo_allow");
  for (const std::string& pattern : document.repo_allow) {
    if (!pattern.starts_with('/')) Refuse("'repo_allow' entries must be absolute paths");
  }
  return document;
}

}  // namespace

Result<PolicyDocument> PolicyDocumentBinder::Bind(std::string_view text, PolicyScope scope) {
  // An error of the YAML parser is returned as it is; only refusals of the binder become kInvalid
  // below.
  Result<YamlMapping> root = ApprovalsYaml::Parse(text);
  if (!root) return root.error();
  try {
    return BindRoot(*root, scope);
  } catch (const BindRefusal& refusal) {
    return Error::Make(ErrorReason::kInvalid, refusal.message);
  }
}

std::string_view PolicyDocumentBinder::ScopeName(PolicyScope scope) {
  switch (scope) {
    case PolicyScope::kOrg: return "org";
    case PolicyScope::kTeam: return "team";
    case PolicyScope::kProject: return "project";
    case PolicyScope::kRepo: return "repo";
    case PolicyScope::kUser: return "user";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::optional<std::string_view> PolicyScopeMemberName(PolicyScope scope) {
  switch (scope) {
    case PolicyScope::kOrg: return "Org";
    case PolicyScope::kTeam: return "Team";
    case PolicyScope::kProject: return "Project";
    case PolicyScope::kRepo: return "Repo";
    case PolicyScope::kUser: return "User";
  }
  return std::nullopt;
}

std::optional<PolicyScope> ParsePolicyScope(std::string_view text) {
  for (const PolicyScope scope : kPolicyScopes) {
    // An empty optional equals no text, so an unnamed scope cannot match. The comparison is
    // case-sensitive and uses the member names: "Repo" is found, while "repo", as ScopeName writes
    // it, is not.
    if (PolicyScopeMemberName(scope) == text) return scope;
  }
  const std::optional<int64_t> number = ParsePolicyInt32(text);
  // The number of a scope is accepted as well, in any form ParsePolicyInt32 reads: "3" and " +3 "
  // give the same scope. The bounds keep the cast from making a scope out of "5".
  if (number && *number >= 0 && *number <= 4) return static_cast<PolicyScope>(*number);
  return std::nullopt;
}

}  // namespace drav

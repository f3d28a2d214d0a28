// Arbitrary bytes as an approvals.yaml document, as a shell command and as a
// glob: the reader refuses with a "line N: " error or gives a tree, the
// binder answers the same twice, the analyser either refuses or gives
// segments of non-empty words, and nothing crashes or runs away (nesting is
// bounded, the glob matcher never backtracks exponentially).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/policy/approvals_yaml.h"
#include "core/policy/glob_pattern.h"
#include "core/policy/policy_document.h"
#include "core/policy/shell_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Result<YamlMapping> root = ApprovalsYaml::Parse(text);
  if (!root && !root.error().message.starts_with("line ")) std::abort();
  const Result<PolicyDocument> user = PolicyDocumentBinder::Bind(text, PolicyScope::kUser);
  const Result<PolicyDocument> again = PolicyDocumentBinder::Bind(text, PolicyScope::kUser);
  if (user.has_value() != again.has_value()) std::abort();
  if (user && (*user != *again || user->rules.size() > PolicyDocumentBinder::kMaxRules)) std::abort();
  if (!root && user) std::abort();

  const ShellAnalysis analysis = ShellCommandAnalyzer::Analyze(text);
  if (analysis.analyzed == analysis.segments.empty()) std::abort();
  for (const ShellSegment& segment : analysis.segments) {
    if (segment.argv.empty()) std::abort();
    for (const std::string& word : segment.argv) {
      if (word.empty()) std::abort();
    }
  }
  for (const std::string& word : ShellFragmentLexer::Lex(text)) {
    if (word.empty()) std::abort();
  }

  // The first line as a pattern, the rest as the text.
  const size_t split = text.find('\n');
  if (split != std::string_view::npos) {
    const std::string_view pattern = text.substr(0, split);
    const std::string_view subject = text.substr(split + 1);
    const bool match = GlobPattern::IsMatch(pattern, subject);
    if (GlobPattern::IsMatch(pattern, subject) != match) std::abort();
    if (pattern == subject && pattern.find_first_of("*?") == std::string_view::npos && !match) std::abort();
    if (!GlobPattern::IsMatch("*", subject)) std::abort();
  }
  return 0;
}

/*
 * Turns a judge's raw answer into an assessment in two passes: the answer is first read as a
 * generic JSON element, to look at its outcome and drop members the judge may not set, and then as
 * the typed record. The typed record is checked and corrected against the outcome and score rules,
 * with each correction told to the warning sink. A broken rule that cannot be corrected ends in no
 * verdict. The other helpers cut text for display and read string lists, and no state is kept
 * between calls.
 */
#include "eval/eval_verdicts.h"

#include <span>

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "eval/eval_vocabularies.h"

namespace drav {
namespace {

bool HasAnyMember(const json::MemberViews& members, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (members.Find(name)) return true;
  }
  return false;
}

}  // namespace

std::optional<EvalQuestionAssessment> EvalVerdicts::ParseVerdict(std::string_view answer,
                                                                 const EvalQuestionDto& question,
                                                                 const EvalWarningSink& warn) {
  const std::string_view text = StripCodeFences(TrimWhiteSpace(answer));
  Result<json::JsonElement> root = json::ParseElement(text);
  if (!root) return std::nullopt;
  std::string stripped;
  bool outcome_null = false;
  if (root->kind() == json::JsonElement::Kind::kObject) {
    const json::MemberViews members(*root);
    const std::optional<std::string_view> outcome = members.Find("outcome");
    // Noted from the raw member because an empty optional in the typed record cannot tell null
    // from absent: an explicit null is refused below, while an absent outcome counts as
    // "assessed".
    outcome_null = outcome && json::MemberViews::KindOfValue(*outcome) == json::JsonElement::Kind::kNull;
    if (HasAnyMember(members, kStrippedVerdictMembers)) {
      Result<std::string> without = WithoutMembers(*root, kStrippedVerdictMembers);
      if (!without) return std::nullopt;
      stripped = std::move(*without);
    }
  } else {
    return std::nullopt;
  }
  // A rewritten object is at least "{}", so an empty `stripped` can only mean that nothing had to
  // be removed and the answer's own text is read.
  Result<EvalQuestionAssessment> read = json::Read<EvalQuestionAssessment>(stripped.empty() ? text : stripped);
  if (!read || outcome_null) return std::nullopt;
  EvalQuestionAssessment verdict = std::move(*read);
  const std::string outcome = verdict.outcome.value_or(std::string(kAssessedOutcome));
  // The finding is required for every outcome, the unassessed ones included.
  if (!EvalOutcomes::kKnown.Contains(outcome) || IsBlankText(verdict.finding)) return std::nullopt;
  verdict.category = question.category;
  verdict.question_id = question.id;
  verdict.outcome = outcome;
  // Only an assessed question has a score and a verdict word. "not_applicable" with score 4 is
  // kept, but loses the 4 with a warning; its finding stays.
  if (outcome != kAssessedOutcome) {
    if (verdict.score) {
      warn(outcome + " verdict carried score " + std::to_string(*verdict.score) + " \u2014 dropped per contract");
      verdict.score.reset();
    }
    verdict.verdict.reset();
    return verdict;
  }
  // A score outside 1 to 5 is refused, not clamped: 0, 6 or no score at all gives no verdict.
  if (!verdict.score || *verdict.score < 1 || *verdict.score > 5) return std::nullopt;
  const int32_t score = *verdict.score;
  std::optional<std::string> recommendation;
  if (verdict.recommendation) {
    const std::string_view trimmed = TrimWhiteSpace(*verdict.recommendation);
    if (!trimmed.empty()) recommendation = std::string(trimmed);
  }
  // A recommendation of white space alone was already taken as missing, so "  " with score 2 warns
  // here and is stored as none. Score 4 passes silently with or without one.
  if (score == 5 && recommendation) {
    warn("score 5 verdict included a recommendation \u2014 nulling per contract");
    recommendation.reset();
  } else if (score <= 3 && !recommendation) {
    warn("score " + std::to_string(score) + " verdict missing recommendation \u2014 accepting partial verdict");
  }
  verdict.verdict = std::string(VerdictForScore(score));
  verdict.recommendation = std::move(recommendation);
  return verdict;
}

Result<std::string> EvalVerdicts::WithoutMembers(const json::JsonElement& root,
                                                 std::span<const std::string_view> names) {
  if (root.kind() != json::JsonElement::Kind::kObject) {
    return Error::Make("invalid_operation", "the verdict is not a JSON object");
  }
  const json::MemberViews members(root);
  json::Writer w(json::ContextOptions());
  w.BeginObject();
  for (const auto& [name, value] : members.Members()) {
    bool dropped = false;
    for (std::string_view removed : names) dropped = dropped || removed == name;
    if (dropped) continue;
    w.Name(name);
    // The value's JSON text goes out as it stands, so only top-level names are filtered; a nested
    // member of the same name stays.
    w.JsonText(value);
  }
  w.EndObject();
  if (!w.ok()) return Error::Make("invalid_operation", w.error());
  return std::string(w.text());
}

std::string EvalVerdicts::Truncate(std::string_view text, size_t max_chars) {
  std::string printable;
  printable.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      printable += "\\t";
    } else if (c == '\n') {
      printable += "\\n";
    } else if (c == '\r') {
      printable += "\\r";
    } else if (byte < 32 || byte == 127) {
      printable.push_back('?');
    } else {
      // Bytes of 128 and above pass unchanged, which keeps multi-byte UTF-8 characters whole.
      printable.push_back(c);
    }
  }
  // Measured after the escapes are written out: a tab counts as two units, the backslash and the
  // "t".
  const size_t length = Utf16Length(printable);
  if (length <= max_chars) return printable;
  const std::string_view kept = Utf16Prefix(printable, max_chars);
  // The rest is counted from what was really kept, not from `max_chars`. Ten letters cut to 4 give
  // those 4 and "(6 more chars)"; the suffix comes on top of the limit.
  return std::string(kept) + "\u2026 (" + std::to_string(length - Utf16Length(kept)) + " more chars)";
}

std::vector<std::string> EvalVerdicts::ReadStringArray(const json::JsonElement& object, std::string_view name) {
  std::vector<std::string> strings;
  const std::optional<json::JsonElement> member = json::MemberOf(object, name);
  // A missing member, one that is no array and an empty array all give the same empty list.
  if (!member) return strings;
  const std::optional<std::vector<json::JsonElement>> items = json::ArrayOf(*member);
  if (!items) return strings;
  for (const json::JsonElement& item : *items) {
    if (std::optional<std::string> text = json::StringOf(item)) strings.push_back(std::move(*text));
  }
  return strings;
}

}  // namespace drav

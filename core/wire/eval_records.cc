/*
 * Turns the server's catalog and context replies and the judge's free-form answers into checked
 * records, and folds the verdicts into the payload that is posted back. A catalog goes through
 * CheckEvalCatalog first; ReconcileQuestions then rebuilds the selected questions from it, and
 * AggregateEvaluation uses that reconciled list to stamp prompt versions and to count questions.
 * Bad server replies, unknown question ids and an empty verdict list come back as an Error with a
 * readable message, while a judge answer that can't be used gives null. The functions share no
 * state; some return views, references or pointers into their arguments, which must then outlive
 * the result.
 */
#include "core/wire/eval_records.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"
#include "core/json/element_access.h"

namespace drav {
namespace {

bool IsBlankCatalogText(std::string_view text) { return TrimAscii(text).empty(); }

// The status stays 0 when the reply itself arrived with a success code and only its content is
// refused, so a caller can tell the two apart by http_status.
Error EvalRefusal(std::string message, int http_status = 0) {
  Error error = Error::Make(ErrorReason::kInvalid, std::move(message));
  error.http_status = http_status;
  return error;
}

bool IsSuccessHttpStatus(int http_status) { return http_status >= 200 && http_status <= 299; }

// The first check a catalog entry fails, in the order the checks run.
std::optional<std::string> EntryFault(const std::optional<EvalCatalogQuestionDto>& entry,
                                      std::unordered_set<std::string_view>& seen_ids) {
  // This check must come first, because every later one dereferences the entry.
  if (!entry) return "eval catalog contains a null question entry";
  const EvalCatalogQuestionDto& q = *entry;
  if (IsBlankCatalogText(q.id) || IsBlankCatalogText(q.question_text) || IsBlankCatalogText(q.prompt) || IsBlankCatalogText(q.prompt_version)) {
    return "eval catalog question is malformed (missing id/question_text/prompt/prompt_version): '" + q.id + "'";
  }
  if (IsBlankCatalogText(q.category)) return "Catalog question '" + q.id + "' has blank category.";
  if (IsBlankCatalogText(q.title)) return "Catalog question '" + q.id + "' has blank title.";
  // Ids are compared exactly as sent, without trimming. The set holds views into the entries' own
  // strings, so the catalog must stay in place and unchanged while the set is in use.
  if (!seen_ids.insert(q.id).second) return "eval catalog has a duplicate question id: '" + q.id + "'";
  return std::nullopt;
}

std::optional<json::JsonObject> ParseObject(std::string_view answer) {
  // The trim has to come before the fence is stripped: StripCodeFences looks for the backticks at
  // the very first and very last characters, so a leading blank line or a trailing newline would
  // hide them.
  Result<json::JsonObject> object = json::ParseObject(StripCodeFences(TrimWhiteSpace(answer)));
  if (!object) return std::nullopt;
  return std::move(*object);
}

// The member when it is an array.
std::optional<std::vector<json::JsonElement>> ArrayMember(const json::JsonObject& object, std::string_view name) {
  // An absent member and a member of another type both come out as null, so callers handle the two
  // cases as one.
  const json::JsonElement* value = object.Find(name);
  return value != nullptr ? json::ArrayOf(*value) : std::nullopt;
}

std::optional<std::string> StringMember(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* value = object.Find(name);
  return value != nullptr ? json::StringOf(*value) : std::nullopt;
}

// The string elements of a list the judge gives, at most the bound.
std::vector<std::string> StringEntries(const json::JsonObject& object, std::string_view name) {
  std::vector<std::string> out;
  const std::optional<std::vector<json::JsonElement>> list = ArrayMember(object, name);
  if (!list) return out;
  // Elements that are not strings are skipped and don't count towards the bound, so a list of 3
  // numbers followed by 16 strings still gives all 16 strings.
  for (const json::JsonElement& element : *list) {
    if (out.size() == kMaxJudgeListEntries) break;
    if (std::optional<std::string> text = json::StringOf(element)) out.push_back(std::move(*text));
  }
  return out;
}

// Accepts two shapes per element: a bare string, which gets the audience "human", or an object
// with "text" and "audience". Elements of any other type are skipped. An object without a string
// "text" still gives an entry, with empty text.
std::vector<RetrospectiveSuggestion> ReadSuggestionsV2(const json::JsonObject& object) {
  std::vector<RetrospectiveSuggestion> out;
  const std::optional<std::vector<json::JsonElement>> list = ArrayMember(object, "suggestions");
  if (!list) return out;
  for (const json::JsonElement& element : *list) {
    if (out.size() == kMaxJudgeListEntries) break;
    if (std::optional<std::string> text = json::StringOf(element)) {
      out.push_back({std::move(*text), "human"});
    } else if (const std::optional<json::JsonObject> entry = json::ObjectOf(element)) {
      RetrospectiveSuggestion suggestion{.audience = "human"};
      if (std::optional<std::string> given = StringMember(*entry, "text")) suggestion.text = std::move(*given);
      if (const std::optional<std::string> audience = StringMember(*entry, "audience")) {
        // The audience is matched after trimming and lowercasing, so " Agent " becomes "agent".
        // Any other word leaves the default "human", which keeps the field to its two values.
        std::string word = ToLowerAscii(TrimAscii(*audience));
        if (word == "agent" || word == "human") suggestion.audience = std::move(word);
      }
      out.push_back(std::move(suggestion));
    }
  }
  return out;
}

// An applicability list of a retained fact: null unless every element is a
// string and at least one non-empty entry is left.
std::optional<std::vector<std::string>> FactList(const json::JsonObject& fact, std::string_view name) {
  const std::optional<std::vector<json::JsonElement>> list = ArrayMember(fact, name);
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const json::JsonElement& element : *list) {
    const std::optional<std::string> text = json::StringOf(element);
    if (!text) return std::nullopt;
    std::string_view entry = TrimAscii(*text);
    // Past the bound the loop goes on without storing, so that a non-string element further down
    // still voids the whole list. Blank entries are dropped and take no place.
    if (!entry.empty() && out.size() < kMaxJudgeListEntries) out.emplace_back(entry);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// The scope token is masked so that it can't reach a log through this text: a present token prints
// as "***", an absent one as nothing. The two applicability lists are left out.
std::string JudgeFactPayload::ToString() const {
  std::string text = "JudgeFactPayload { Category = " + category;
  text += ", Fact = " + fact;
  text += ", SourceEvalRunId = " + source_eval_run_id;
  text += ", EvidenceScopeToken = ";
  if (evidence_scope_token) text += "***";
  text += " }";
  return text;
}

Result<EvalCatalogDto> CheckEvalCatalog(int http_status, std::string_view body) {
  // Tested ahead of the general status check, which would otherwise report a 401 as a plain load
  // failure without the login hint.
  if (http_status == 401) {
    return EvalRefusal("authentication failed -- run 'drav login' to re-authenticate", http_status);
  }
  if (!IsSuccessHttpStatus(http_status)) {
    return EvalRefusal("failed to load eval catalog: HTTP " + std::to_string(http_status), http_status);
  }
  // A literal null is valid JSON but holds no catalog, so it is refused before the reader is
  // asked, with a message that carries no reader detail.
  if (TrimAscii(body) == "null") return EvalRefusal("eval catalog response was not valid JSON");
  auto catalog = json::Read<EvalCatalogDto>(body);
  if (!catalog) return EvalRefusal("eval catalog response was not valid JSON: " + catalog.error().message);
  // "questions" is not a required member for the reader, so this is where a catalog without it is
  // caught, along with an empty array.
  if (catalog->questions.empty()) return EvalRefusal("eval catalog is empty or missing the questions array");
  if (IsBlankCatalogText(catalog->retrospective_prompt)) return EvalRefusal("eval catalog retrospective_prompt is empty");
  if (IsBlankCatalogText(catalog->retrospective_prompt_version)) {
    return EvalRefusal("eval catalog retrospective_prompt_version is empty");
  }
  std::unordered_set<std::string_view> seen_ids;
  for (const auto& entry : catalog->questions) {
    if (auto fault = EntryFault(entry, seen_ids)) return EvalRefusal(std::move(*fault));
  }
  return catalog;
}

// Follows the same steps as CheckEvalCatalog, but leaves the reader's own message out of the error
// when the body does not parse.
Result<EvalContextResult> CheckEvalContext(int http_status, std::string_view body) {
  if (http_status == 401) {
    return EvalRefusal("authentication failed \u2014 run 'drav login' to re-authenticate", http_status);
  }
  if (!IsSuccessHttpStatus(http_status)) {
    return EvalRefusal("failed to fetch eval context: HTTP " + std::to_string(http_status), http_status);
  }
  if (TrimAscii(body) == "null") return EvalRefusal("eval context response was not valid JSON");
  auto context = json::Read<EvalContextResult>(body);
  if (!context) return EvalRefusal("eval context response was not valid JSON");
  if (context->trace.empty()) return EvalRefusal("session has no recorded activity \u2014 nothing to evaluate");
  return context;
}

// The names shift here: the catalog's title becomes the question's text, and its question_text
// becomes raw_text, which QuestionTextForToolJudge prefers. The strategy guidance is not carried
// over.
EvalQuestionDto QuestionFromCatalog(const EvalCatalogQuestionDto& c) {
  return EvalQuestionDto{.category = c.category,
                         .id = c.id,
                         .text = c.title,
                         .prompt = c.prompt,
                         .needs_tools = c.needs_tools,
                         .prompt_version = c.prompt_version,
                         .raw_text = c.question_text,
                         .strategy = c.strategy,
                         .strategy_version = c.strategy_version,
                         .reports_obligations = c.reports_obligations.value_or(false)};
}

Result<std::vector<EvalQuestionDto>> ReconcileQuestions(const EvalCatalogDto& catalog,
                                                        const std::vector<EvalQuestionDto>& selected) {
  // Keys and pointers refer into the catalog argument, so the index is only good within this call.
  // If an id occurred twice, emplace would keep the first entry.
  std::unordered_map<std::string_view, const EvalCatalogQuestionDto*> by_id;
  for (const auto& entry : catalog.questions) {
    if (entry) by_id.emplace(entry->id, &*entry);
  }
  std::vector<EvalQuestionDto> reconciled;
  reconciled.reserve(selected.size());
  for (const auto& question : selected) {
    auto found = by_id.find(question.id);
    if (found == by_id.end()) {
      // One unknown id refuses the whole selection; the questions already rebuilt are discarded.
      return EvalRefusal("eval catalog reconciliation failed: selected question id '" + question.id +
                     "' is not in the eval catalog");
    }
    reconciled.push_back(QuestionFromCatalog(*found->second));
  }
  return reconciled;
}

// The pointer refers into the given vector and is valid only as long as that vector is neither
// changed nor destroyed.
const EvalQuestionDto* FindReconciledQuestion(const std::vector<EvalQuestionDto>& reconciled, std::string_view id) {
  auto found = std::find_if(reconciled.begin(), reconciled.end(), [&](const auto& q) { return q.id == id; });
  return found == reconciled.end() ? nullptr : &*found;
}

// The choice depends on raw_text being present, not on its content: a present but empty text is
// returned as it is. The result refers into the question, so don't pass a temporary and keep the
// reference.
const std::string& QuestionTextForToolJudge(const EvalQuestionDto& question) {
  return question.raw_text ? *question.raw_text : question.prompt;
}

std::string_view StripCodeFences(std::string_view text) {
  constexpr std::string_view kFence = "```";
  if (text.size() < kFence.size() || !text.starts_with(kFence)) return text;
  // For "```json\n{}\n```" this drops "```json" and its newline, the next step drops the closing
  // fence and the newline before it, and "{}" is left. The result is a view into the caller's
  // text.
  if (const size_t line_end = text.find('\n'); line_end != std::string_view::npos) text.remove_prefix(line_end + 1);
  if (text.size() > 2 && text.ends_with(kFence)) text = TrimWhiteSpaceEnd(text.substr(0, text.size() - kFence.size()));
  return TrimWhiteSpace(text);
}

std::string_view VerdictForScore(int32_t score) {
  if (score >= 4) return "pass";
  if (score >= 2) return "warn";
  return "fail";
}

int32_t RoundedMean(int64_t sum, int64_t count) {
  int64_t quotient = sum / count;
  int64_t remainder = sum % count;
  // C++ division truncates towards zero, so a negative sum can leave a negative remainder: -7 / 2
  // gives -3 and -1, which becomes -4 and 1 here.
  if (remainder < 0) {  // floor, so that the remainder is in [0, count)
    quotient -= 1;
    remainder += count;
  }
  const int64_t twice = 2 * remainder;
  // Doubling the remainder compares it with one half without fractions. Sum 7 over 2 gives 3
  // remainder 1, a tie with an odd quotient, so 4; sum 5 over 2 gives 2 remainder 1, a tie with an
  // even quotient, so it stays 2.
  if (twice > count || (twice == count && quotient % 2 != 0)) quotient += 1;
  return static_cast<int32_t>(quotient);
}

Result<SessionEvalCompletedPayloadV3> AggregateEvaluation(
    const std::vector<EvalQuestionVerdict>& verdicts, const std::vector<EvalQuestionDto>& reconciled,
    std::string_view eval_run_id, std::string_view judge_model, const CategoryOrder& category_order,
    std::optional<EvalRetrospectiveV2> retrospective, std::optional<std::string> retrospective_prompt_version) {
  // Besides reporting the failure, this guarantees at least one category below, and each category
  // is created together with its first verdict, so RoundedMean is not called with a count of 0.
  if (verdicts.empty()) return EvalRefusal("all judge invocations failed");

  std::vector<EvalCategoryResult> categories;
  for (const auto& given : verdicts) {
    EvalQuestionVerdict verdict = given;
    // The reconciled question's prompt version replaces the one in the verdict. When the id is
    // unknown or the question has no version, the verdict keeps its own.
    if (const auto* question = FindReconciledQuestion(reconciled, verdict.question_id);
        question && question->prompt_version) {
      verdict.prompt_version = question->prompt_version;
    }
    auto group = std::find_if(categories.begin(), categories.end(),
                              [&](const auto& c) { return c.name == verdict.category; });
    if (group == categories.end()) {
      categories.push_back({.name = verdict.category});
      // The push may reallocate the vector and invalidate the iterator, so it is taken anew.
      group = categories.end() - 1;
    }
    group->questions.push_back(std::move(verdict));
  }
  int64_t category_sum = 0;
  for (auto& category : categories) {
    int64_t sum = 0;
    for (const auto& verdict : category.questions) sum += verdict.score;
    category.score = RoundedMean(sum, static_cast<int64_t>(category.questions.size()));
    category.verdict = std::string(VerdictForScore(category.score));
    // The overall score is the mean of the rounded category scores, so each category weighs the
    // same however many questions it has. Scores 5, 5, 5, 5 in one category and 1 in another give
    // (5 + 1) / 2 = 3, where a mean over all five questions would round to 4.
    category_sum += category.score;
  }
  // Stable, so that categories with an equal rank keep the order in which the verdicts first named
  // them. The callback runs on every comparison and must give the same rank for the same name
  // throughout.
  std::stable_sort(categories.begin(), categories.end(), [&](const auto& a, const auto& b) {
    return category_order(a.name) < category_order(b.name);
  });

  SessionEvalCompletedPayloadV3 payload;
  payload.eval_run_id = std::string(eval_run_id);
  payload.judge_model = std::string(judge_model);
  payload.overall_score =
      categories.empty() ? 0 : RoundedMean(category_sum, static_cast<int64_t>(categories.size()));
  // Built before the categories are moved into the payload, because it still needs their count.
  // With 9 verdicts for 10 questions in 3 categories and an overall score of 4 it reads "Evaluated
  // 9/10 questions across 3 categories. Overall: 4/5 (pass)."
  payload.summary = "Evaluated " + std::to_string(verdicts.size()) + "/" + std::to_string(reconciled.size()) +
                    " questions across " + std::to_string(categories.size()) + " categories. Overall: " +
                    std::to_string(payload.overall_score) + "/5 (" +
                    std::string(VerdictForScore(payload.overall_score)) + ").";
  payload.categories = std::move(categories);
  payload.retrospective = std::move(retrospective);
  payload.retrospective_prompt_version = std::move(retrospective_prompt_version);
  return payload;
}

// Any JSON object gives a retrospective, even "{}", whose summary and lists are then empty. Null
// therefore means that the answer could not be read as an object, not that the judge had little to
// say.
std::optional<EvalRetrospectiveV2> ParseRetrospectiveV2(std::string_view answer) {
  auto object = ParseObject(answer);
  if (!object) return std::nullopt;
  EvalRetrospectiveV2 retrospective;
  retrospective.overall_summary = StringMember(*object, "overall").value_or(std::string());
  retrospective.strengths = StringEntries(*object, "strengths");
  retrospective.issues = StringEntries(*object, "issues");
  retrospective.suggestions = ReadSuggestionsV2(*object);
  return retrospective;
}

// The fact may be a bare string or an object with "fact" and the two applicability lists. The
// category and run id come from the caller, never from the answer, and the evidence scope token is
// left unset.
std::optional<JudgeFactPayload> ExtractRetainFact(std::string_view answer, std::string_view category,
                                                  std::string_view eval_run_id) {
  auto object = ParseObject(answer);
  if (!object) return std::nullopt;
  const json::JsonElement* member = object->Find("retain_fact");
  if (member == nullptr) return std::nullopt;
  JudgeFactPayload payload{.category = std::string(category), .source_eval_run_id = std::string(eval_run_id)};
  if (const std::optional<std::string> text = json::StringOf(*member)) {
    payload.fact = std::string(TrimAscii(*text));
  } else if (const std::optional<json::JsonObject> fact = json::ObjectOf(*member)) {
    if (const std::optional<std::string> given = StringMember(*fact, "fact")) {
      payload.fact = std::string(TrimAscii(*given));
    }
    // A malformed list costs only itself: {"fact": " x ", "applies_to_vendors": ["a", 3]} keeps
    // the fact "x" and leaves the vendors null.
    payload.applies_to_vendors = FactList(*fact, "applies_to_vendors");
    payload.applies_to_session_kinds = FactList(*fact, "applies_to_session_kinds");
  }
  // Catches in one place a blank fact, an object without a string "fact", and a "retain_fact" that
  // is null, a number or another type.
  if (payload.fact.empty()) return std::nullopt;
  return payload;
}

}  // namespace drav

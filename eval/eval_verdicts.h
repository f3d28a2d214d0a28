#pragma once

// Reading a judge's answer into an assessment, and the small text steps the
// judge runs share. The answer comes from a program that was asked for a
// schema but is not trusted to keep it: what can be corrected is, with a
// warning; what cannot gives no verdict.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/json/values.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"

namespace drav {

using EvalWarningSink = std::function<void(std::string_view warning)>;

class EvalVerdicts {
 public:
  // Members a judge may not set; removed before its verdict is read.
  static constexpr std::string_view kStrippedVerdictMembers[] = {"strategy", "strategy_version", "obligations"};

  // The assessment in `answer` for `question`, or none. Category, question
  // id and verdict come from the question and the score, never from the
  // judge; the members a judge may not set are ignored.
  static std::optional<EvalQuestionAssessment> ParseVerdict(std::string_view answer, const EvalQuestionDto& question,
                                                            const EvalWarningSink& warn);
  // The object's JSON text, compact, without the members named; an error
  // when `root` is no object.
  static Result<std::string> WithoutMembers(const json::JsonElement& root, std::span<const std::string_view> names);
  // `text` made printable (tab, line feed and carriage return as "\t",
  // "\n", "\r"; other controls as "?") and cut to `max_chars` UTF-16 units
  // with "… (<n> more chars)" after a cut.
  static std::string Truncate(std::string_view text, size_t max_chars);
  // The string items of the array member `name`; other items are skipped.
  static std::vector<std::string> ReadStringArray(const json::JsonElement& object, std::string_view name);
};

}  // namespace drav

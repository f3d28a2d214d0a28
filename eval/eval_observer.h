/*
 * Declares the interface that an evaluation run reports to as it goes, through plain calls that
 * return nothing and hand over views and references, so an implementation that needs a value later
 * has to copy it during the call.
 */
#pragma once

// The progress observer of an evaluation run, on either route.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"

namespace drav {

// Told of an evaluation run's progress and failures. No call raises.
class IEvalObserver {
 public:
  virtual ~IEvalObserver() = default;
  // The text may be a temporary: the retrospective code passes a line it has just built, gone once
  // the call returns.
  virtual void OnInfo(std::string_view message) = 0;
  virtual void OnStarted(std::string_view run_id, std::string_view model, int32_t question_count) = 0;
  // The evidence route passes zeros for the compaction's three counts.
  virtual void OnContextFetched(int32_t entries, int64_t chars, int32_t tool_results_total,
                                int32_t tool_results_truncated, int64_t bytes_saved) = 0;
  virtual void OnQuestionStarted(int32_t index, int32_t total, std::string_view category,
                                 std::string_view question_id) = 0;
  virtual void OnQuestionCompleted(int32_t index, int32_t total, const EvalQuestionAssessment& assessment,
                                   const EvalUsage& usage, std::string_view route, std::chrono::nanoseconds elapsed,
                                   bool legacy) = 0;
  virtual void OnQuestionFailed(int32_t index, int32_t total, std::string_view category, std::string_view question_id,
                                std::string_view reason) = 0;
  virtual void OnFactRetained(std::string_view category, std::string_view fact) = 0;
  virtual void OnRetrospectiveStarted() = 0;
  virtual void OnRetrospectiveCompleted(const EvalRetrospectiveV2& retrospective, const EvalUsage& usage,
                                        std::chrono::nanoseconds elapsed) = 0;
  // Ends what OnRetrospectiveStarted began without ending the run: the retrospective code then
  // answers with no retrospective, not with an error.
  virtual void OnRetrospectiveFailed(std::string_view reason) = 0;
  virtual void OnFinished(const SessionEvalCompletedPayloadV4& payload) = 0;
  // Also called after a successful post, when the accepted result holds only failures.
  virtual void OnFailed(std::string_view reason) = 0;
};

}  // namespace drav

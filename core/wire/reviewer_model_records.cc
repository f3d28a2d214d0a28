#include "core/wire/reviewer_model_records.h"

namespace drav {

ReviewerModelResolveResponseV1 AnswerReviewerModelRequest(const ReviewerModelResolveRequestV1& request,
                                                          const std::optional<ReviewerModelDecision>& decision) {
  ReviewerModelResolveResponseV1 answer{.request_id = request.request_id,
                                        .vendor = request.vendor,
                                        .policy_version = std::string(kReviewerModelResolvePolicy),
                                        .disposition = "unavailable"};
  if (!decision) return answer;
  if (decision->disposition == "accept") {
    answer.disposition = "accepted";
    answer.canonical_requested_model = decision->canonical_requested_model;
    answer.launch_model = decision->launch_model;
    answer.equivalence_key = decision->equivalence_key;
  } else if (decision->disposition == "vendor_mismatch") {
    answer.recognized_vendor = decision->recognized_vendor;
  } else if (decision->disposition == "invalid") {
    answer.disposition = "invalid";
    answer.diagnostic_code = decision->diagnostic_code;
  }
  return answer;
}

std::optional<ExplicitReviewerModelResolvedV1> ExplicitReviewerModelReport(std::string_view agent_id,
                                                                           std::string_view launch_attempt_id,
                                                                           std::string_view vendor,
                                                                           std::string_view resolver_policy_version,
                                                                           const ReviewerModelDecision& decision) {
  if (decision.disposition != "accept" || !decision.equivalence_key) return std::nullopt;
  return ExplicitReviewerModelResolvedV1{.agent_id = std::string(agent_id),
                                         .launch_attempt_id = std::string(launch_attempt_id),
                                         .vendor = std::string(vendor),
                                         .resolved_model = decision.launch_model.value_or(""),
                                         .policy_version = std::string(resolver_policy_version),
                                         .equivalence_key = *decision.equivalence_key};
}

}  // namespace drav

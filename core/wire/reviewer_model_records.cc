/*
 * Turns the outcome of reviewer-model resolution into the two records sent on the wire. One
 * function answers a request and always yields a response, starting from "unavailable" and
 * overwriting only what the outcome allows. The other builds a launch report, or nothing when
 * there is no accepted model to report. Neither keeps state.
 */
#include "core/wire/reviewer_model_records.h"

namespace drav {

ReviewerModelResolveResponseV1 AnswerReviewerModelRequest(const ReviewerModelResolveRequestV1& request,
                                                          const std::optional<ReviewerModelResolution>& resolution) {
  // The policy version is this build's constant, not the request's expected_policy_version.
  ReviewerModelResolveResponseV1 answer{.request_id = request.request_id,
                                        .vendor = request.vendor,
                                        .policy_version = std::string(kReviewerModelResolvePolicy),
                                        .disposition = "unavailable"};
  if (!resolution) return answer;
  if (resolution->disposition == "accept") {
    // The spelling changes here: "accept" inside the resolution, "accepted" on the wire.
    answer.disposition = "accepted";
    answer.canonical_requested_model = resolution->canonical_requested_model;
    answer.launch_model = resolution->launch_model;
    answer.equivalence_key = resolution->equivalence_key;
  } else if (resolution->disposition == "vendor_mismatch") {
    // Disposition stays "unavailable": a diagnostic_code of "codex" becomes recognized_vendor
    // "codex", and the answer's own diagnostic_code stays null.
    answer.recognized_vendor = resolution->diagnostic_code;
  } else if (resolution->disposition == "invalid") {
    answer.disposition = "invalid";
    answer.diagnostic_code = resolution->diagnostic_code;
  }
  return answer;
}

std::optional<ExplicitReviewerModelResolvedV1> ExplicitReviewerModelReport(std::string_view agent_id,
                                                                           std::string_view launch_attempt_id,
                                                                           std::string_view vendor,
                                                                           std::string_view launch_model,
                                                                           std::string_view resolver_policy_version,
                                                                           const ReviewerModelResolution& resolution) {
  // The key check also guards the dereference below.
  if (resolution.disposition != "accept" || !resolution.equivalence_key) return std::nullopt;
  // resolved_model comes from the launch_model argument, not from resolution.launch_model.
  return ExplicitReviewerModelResolvedV1{.agent_id = std::string(agent_id),
                                         .launch_attempt_id = std::string(launch_attempt_id),
                                         .vendor = std::string(vendor),
                                         .resolved_model = std::string(launch_model),
                                         .policy_version = std::string(resolver_policy_version),
                                         .equivalence_key = *resolution.equivalence_key};
}

}  // namespace drav

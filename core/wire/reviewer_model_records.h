#pragma once

// Which model a vendor would really run for a reviewer model the server asks
// for, and the daemon's report of the model it resolved for a pinned launch.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace drav {

struct ReviewerModelResolveRequestV1 {
  std::string request_id;
  std::string vendor;
  std::string requested_model;
  std::string expected_policy_version;  // carried, not compared

  bool operator==(const ReviewerModelResolveRequestV1&) const = default;

  using R = ReviewerModelResolveRequestV1;
  static constexpr auto kJson = json::Record(
      "ReviewerModelResolveRequestV1", json::Member("request_id", &R::request_id),
      json::Member("vendor", &R::vendor), json::Member("requested_model", &R::requested_model),
      json::Member("expected_policy_version", &R::expected_policy_version));
};

inline constexpr std::string_view kReviewerModelResolvePolicy = "reviewer_model_resolve_v1";

struct ReviewerModelResolveResponseV1 {
  std::string request_id;
  std::string vendor;
  std::string policy_version;
  std::string disposition;  // "accepted", "unavailable" or "invalid"
  std::optional<std::string> canonical_requested_model;
  std::optional<std::string> launch_model;
  std::optional<std::string> equivalence_key;
  std::optional<std::string> recognized_vendor;
  std::optional<std::string> diagnostic_code;

  bool operator==(const ReviewerModelResolveResponseV1&) const = default;

  using R = ReviewerModelResolveResponseV1;
  static constexpr auto kJson = json::Record(
      "ReviewerModelResolveResponseV1", json::Member("request_id", &R::request_id),
      json::Member("vendor", &R::vendor), json::Member("policy_version", &R::policy_version),
      json::Member("disposition", &R::disposition),
      json::Member("canonical_requested_model", &R::canonical_requested_model),
      json::Member("launch_model", &R::launch_model), json::Member("equivalence_key", &R::equivalence_key),
      json::Member("recognized_vendor", &R::recognized_vendor),
      json::Member("diagnostic_code", &R::diagnostic_code));
};

struct ExplicitReviewerModelResolvedV1 {
  std::string agent_id;
  std::string launch_attempt_id;
  std::string vendor;
  std::string resolved_model;
  std::string policy_version;  // the resolver's: "claude-reviewer-model-v1" or "codex-reviewer-model-v1"
  std::string equivalence_key;

  bool operator==(const ExplicitReviewerModelResolvedV1&) const = default;

  using R = ExplicitReviewerModelResolvedV1;
  static constexpr auto kJson = json::Record(
      "ExplicitReviewerModelResolvedV1", json::Member("agent_id", &R::agent_id),
      json::Member("launch_attempt_id", &R::launch_attempt_id), json::Member("vendor", &R::vendor),
      json::Member("resolved_model", &R::resolved_model), json::Member("policy_version", &R::policy_version),
      json::Member("equivalence_key", &R::equivalence_key));
};

// What reviewer-model resolution decided for a requested model.
// `disposition` is "accept", "invalid", "unavailable" or "vendor_mismatch";
// on "vendor_mismatch" `diagnostic_code` is the vendor ("claude" or "codex")
// whose resolver accepts the model, else the reason an id is invalid
// ("malformed_model_id").
struct ReviewerModelResolution {
  std::string disposition;
  std::optional<std::string> canonical_requested_model;
  std::optional<std::string> launch_model;
  std::optional<std::string> equivalence_key;
  std::optional<std::string> diagnostic_code;

  bool operator==(const ReviewerModelResolution&) const = default;
};

// The answer to a request: "unavailable" with nothing else unless the
// resolution says more (none: no handler attached).
ReviewerModelResolveResponseV1 AnswerReviewerModelRequest(const ReviewerModelResolveRequestV1& request,
                                                          const std::optional<ReviewerModelResolution>& resolution);

// The report after a pinned launch of `launch_model`; only an accepted model
// with an equivalence key is reported.
std::optional<ExplicitReviewerModelResolvedV1> ExplicitReviewerModelReport(std::string_view agent_id,
                                                                           std::string_view launch_attempt_id,
                                                                           std::string_view vendor,
                                                                           std::string_view launch_model,
                                                                           std::string_view resolver_policy_version,
                                                                           const ReviewerModelResolution& resolution);

}  // namespace drav

#pragma once

// The Codex reviewer model resolver: the models of the gpt-, o1, o3, o4 and
// codex lines. A factory whose resolver is of this type advertises the
// Codex reviewer model policy.

#include <memory>
#include <string_view>

#include "daemon/runtimes/reviewer_model_resolvers.h"

namespace drav {

class CodexReviewerModelResolver final : public IReviewerModelResolver {
 public:
  std::string_view VendorId() const override { return "codex"; }
  std::string_view PolicyVersion() const override { return "codex-reviewer-model-v1"; }
  // Accepts a well-formed id whose lower-case form starts with one of the
  // prefixes; the launch model keeps the requested letter case.
  ReviewerModelResolution Resolve(std::string_view requested_model) const override;
};

}  // namespace drav

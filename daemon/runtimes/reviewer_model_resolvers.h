#pragma once

// Which model a reviewer of a vendor really runs for a requested model id:
// each vendor with a resolver decides for its own ids, and the resolution
// over all of them tells a malformed id, a model of another vendor and an
// unknown model apart.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/reviewer_model_records.h"

namespace drav {

class IReviewerModelResolver {
 public:
  virtual ~IReviewerModelResolver() = default;
  // "claude" or "codex".
  virtual std::string_view VendorId() const = 0;
  // The policy the daemon advertises and reports for the models this
  // resolver accepts ("claude-reviewer-model-v1", ...).
  virtual std::string_view PolicyVersion() const = 0;
  // "accept" (with the canonical and launch spellings and an equivalence
  // key), "invalid" or "unavailable".
  virtual ReviewerModelResolution Resolve(std::string_view requested_model) const = 0;
};

using ReviewerModelResolverList = std::vector<std::shared_ptr<const IReviewerModelResolver>>;

struct ReviewerModelSyntax {
  // The trimmed id has 1 to 200 characters and no white space or control
  // characters.
  static bool IsWellFormed(std::string_view id);
};

struct ReviewerModelResolvers {
  // A malformed id is "invalid" before any resolver sees it. The vendor's
  // resolver answers an invalid id or an anchored acceptance itself;
  // otherwise a model another vendor's resolver anchors is a
  // "vendor_mismatch" naming that vendor, and anything else "unavailable".
  // The id reaches the resolvers as received.
  static ReviewerModelResolution Resolve(std::string_view vendor, std::string_view requested_model,
                                         const ReviewerModelResolverList& resolvers);
  // Accepted with an equivalence key.
  static bool IsAnchoredAccept(const ReviewerModelResolution& resolution);
};

}  // namespace drav

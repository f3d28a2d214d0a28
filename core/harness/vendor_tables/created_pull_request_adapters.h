#pragma once

// The reader of pull requests created in a session, per vendor. Only the
// vendors whose transcripts the daemon reads for them have one.

#include <string_view>

#include "core/repo/created_pull_request_evidence.h"

namespace drav {

struct CreatedPullRequestAdapters {
  // The shared adapter of `vendor` (exact id), or null: no evidence is
  // gathered for it.
  static const ICreatedPullRequestAdapter* For(std::string_view vendor);
};

}  // namespace drav

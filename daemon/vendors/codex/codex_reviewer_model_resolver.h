#pragma once

// The Codex reviewer model resolver. A factory whose resolver is of this type
// advertises the Codex reviewer model policy.

#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class CodexReviewerModelResolver final : public IReviewerModelResolver {};

}  // namespace drav

#pragma once

// The repository facts that go into a hosted session's opening envelope:
// owner and name from the checkout's origin remote, else from a caller's
// fallback (a local mapping, say), and the current branch.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/acp/acp_event_translator.h"

namespace drav {

class HostedSessionRepository {
 public:
  // From a directory to (owner, name), or none.
  using Fallback = std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)>;

  // None for an empty directory, one outside any git checkout, or one whose
  // owner and name neither the origin remote nor the fallback give.
  static std::optional<AcpEventTranslator::RepositoryFacts> Read(std::string_view cwd, const Fallback& fallback);
};

}  // namespace drav

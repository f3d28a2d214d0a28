#pragma once

// Gemini's command line. It reads its MCP servers from the user's settings
// and admits only the names of its allow-list: an interactive child names a
// server nobody can have, and a reviewer exactly the servers the daemon
// hands it, with its one canonical shape checked before anything starts.

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "daemon/acp/launch_identity.h"

namespace drav {

class GeminiLaunchArgv {
 public:
  // Puts the comma-joined wire names of `servers` in place of the launch's
  // unmatchable name in `args`; the answer is that allow-list.
  static std::string AdmitReviewServers(const std::vector<AcpMcpServerSpec>& servers, const LaunchIdentity& identity,
                                        std::vector<std::string>& args);
  // The whole command line of this launch shape. A review launch needs the
  // allow-list its launch computed.
  static Result<std::vector<std::string>> Expected(bool is_review_flow, const LaunchIdentity& identity,
                                                   const std::optional<std::string>& allowlist);
  // Refuses ("invalid_operation") a command line that is not Expected's.
  static Result<void> AssertCanonical(const std::vector<std::string>& built, bool is_review_flow,
                                      const LaunchIdentity& identity, const std::optional<std::string>& allowlist);
};

}  // namespace drav

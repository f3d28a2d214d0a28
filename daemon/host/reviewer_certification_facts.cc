/*
 * Forwards each certification question to the part that can answer it and keeps no answers of its
 * own.
 */
#include "daemon/host/reviewer_certification_facts.h"

#include "daemon/vendors/probing/cli_version_range.h"

namespace drav {

std::optional<std::string> DaemonReviewerCertificationFacts::CurrentConnectionId() const {
  // The connection is held only weakly, so once it is gone the answer is no id.
  std::shared_ptr<ServerConnection> connection = connection_.lock();
  return connection ? connection->CurrentConnectionId() : std::nullopt;
}

bool DaemonReviewerCertificationFacts::VersionAllowed(std::string_view installed, std::string_view ranges) const {
  return CliVersionAllowed(installed, ranges);
}

void DaemonReviewerCertificationFacts::RefreshAfterRefusal() {
  refreshes_->Refresh("reviewer certification rejected", true, true, false);
}

}  // namespace drav

#pragma once

// Whether a vendor session that runs outside the daemon could be resumed in
// place here: the command-line tool's resume probe on the control socket,
// and the same checks a server launch that resumes in place passes. The
// answer is a "resume_*" refusal code, or none.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancellation.h"
#include "core/contracts/launch_command_records.h"
#include "core/control/handoff_messages.h"
#include "core/harness/harness_registry.h"
#include "core/logging/log.h"
#include "core/resume/session_takeover.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class BorrowAuthorizer;
struct ControlConnection;

namespace resume_refusal {
inline constexpr std::string_view kInvalid = "resume_invalid";
inline constexpr std::string_view kUnsupportedVendor = "resume_unsupported_vendor";
inline constexpr std::string_view kSourceActive = "resume_source_active";
inline constexpr std::string_view kDirectoryMissing = "resume_directory_missing";
inline constexpr std::string_view kDirectoryNotAllowed = "resume_directory_not_allowed";
inline constexpr std::string_view kStoreChanged = "resume_store_changed";
}  // namespace resume_refusal

struct InPlaceResumeParts {
  std::vector<std::shared_ptr<IHostedAgentRuntimeFactory>> factories;
  IHostedSessions& hosted;
  const BorrowAuthorizer& borrow;
  std::shared_ptr<const HarnessRegistry> harnesses;
  // The default account directory of each vendor whose accounts the daemon
  // tracks (Claude Code's and Codex's homes). The daemon keeps no account
  // registry, so a session's store is the same only when it is the
  // vendor's default one.
  std::map<std::string, std::string> account_homes;
};

class InPlaceResumeProbe {
 public:
  static constexpr LogMessage kLogReplyLost{13132, LogLevel::kDebug, "ResumeProbeReplyLost",
                                            "ResumeProbe: the reply could not be written"};

  InPlaceResumeProbe(InPlaceResumeParts parts, Logger logger) : parts_(std::move(parts)), logger_(std::move(logger)) {}

  std::optional<std::string> ResumeRefusal(const std::string& vendor, const std::string& session_id,
                                           const std::string& directory, const std::optional<std::string>& account_id,
                                           const std::string& config_dir) const;
  std::optional<std::string> StoreRefusal(const std::string& vendor, const std::optional<std::string>& account_id,
                                          const std::string& config_dir) const;
  // The checks of a server launch that resumes in place.
  std::optional<std::string> LaunchRefusal(const ResumeInPlaceLaunch& resume, const LaunchAgentCommand& command) const;

  // One ResumeProbeReply frame.
  boost::asio::awaitable<void> HandleProbeAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                CancelToken cancel);

  // The runtime factory of `vendor` (exact name), none when there is none.
  std::shared_ptr<IHostedAgentRuntimeFactory> FactoryFor(std::string_view vendor) const;

 private:

  InPlaceResumeParts parts_;
  Logger logger_;
};

}  // namespace drav

#pragma once

// What every hostable vendor states about itself: whether its program is
// installed, what it can do unattended or in reviews, and how to ask it for
// its model catalog. The orchestrator, the advertised capabilities, the
// vendor program watcher and the model catalogs read vendors only through
// this contract; each vendor's runtime factory implements it.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/vendor_model_option.h"
#include "core/contracts/launch_command_records.h"
#include "core/control/local_frame.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/runtimes/reviewer_model_resolvers.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

// A factory's answer on unattended launches.
struct UnattendedSupport {
  bool supported = false;
  // Why unattended launches are withheld, when they are.
  std::optional<std::string> withheld_reason;
  // The capability probe itself failed.
  bool probe_failed = false;

  bool operator==(const UnattendedSupport&) const = default;
};

// "UnattendedSupport { Supported = true, WithheldReason = , ProbeFailed = false }"
std::ostream& operator<<(std::ostream& out, const UnattendedSupport& support);

using ModelCatalog = std::vector<VendorModelOption>;

// Where a launch's attachments are placed.
enum class AttachmentPlacement { kWorktree, kDaemonStore };

class IHostedAgentRuntimeFactory {
 public:
  virtual ~IHostedAgentRuntimeFactory() = default;

  // The vendor id ("claude", "codex", ...).
  virtual std::string Vendor() const = 0;
  // The vendor's program can be launched.
  virtual bool IsAvailable() const = 0;
  // Asks the program found now whether it can start this vendor's launches,
  // for a vendor whose availability depends on that; true when the answer
  // changed IsAvailable(). Others answer false at once.
  virtual boost::asio::awaitable<bool> CheckLaunchAsync(CancelToken cancel);
  // The path or command of the vendor's program; may be empty.
  virtual std::string CliPath() const = 0;
  virtual bool SupportsUnattended() const = 0;
  // May block while the factory probes its program.
  virtual UnattendedSupport DescribeUnattendedSupport() const { return {SupportsUnattended(), std::nullopt, false}; }
  virtual bool SupportsPrReview() const { return false; }
  virtual bool SupportsBorrowedReviewFlow() const { return false; }
  // "native-tool-clamp", "independent-snapshot", or none.
  virtual std::optional<std::string> BorrowedReviewContainment() const { return std::nullopt; }
  virtual bool BorrowedReviewRequiresIndependentSnapshot() const { return false; }
  virtual bool ReviewFlowRedirectsHome() const { return false; }
  virtual std::shared_ptr<const IReviewerModelResolver> ReviewerModelResolver() const { return nullptr; }
  virtual bool SupportsModelSelection() const { return true; }
  // Agents can be resumed after a daemon restart.
  virtual bool SupportsRestartResume() const = 0;
  // A reviewer of that transport and work location can be resumed after a
  // restart.
  virtual bool SupportsReviewerRestartResume(std::string_view runtime_transport, WorkLocation work) const {
    (void)runtime_transport;
    (void)work;
    return false;
  }
  // A resumed agent of that transport sits idle without a nudge prompt.
  virtual bool ResumesIdleWithoutPrompt(std::string_view runtime_transport) const {
    (void)runtime_transport;
    return false;
  }
  // The text reports that the agent lost work.
  virtual bool ReportsLostWork(std::string_view text) const {
    (void)text;
    return false;
  }

  // The vendor's model catalog, or none.
  virtual boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(CancelToken cancel);
  // The catalog of one signed-in account, given by its directory.
  virtual boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(std::string account_directory,
                                                                               CancelToken cancel);
  // Files whose change invalidates the model catalog.
  virtual std::vector<std::string> CatalogFingerprintPaths() const { return {}; }
  virtual std::vector<std::string> CatalogFingerprintPathsFor(const std::string& account_directory) const {
    (void)account_directory;
    return CatalogFingerprintPaths();
  }
  // True when the catalog file was written by the probed program version.
  virtual bool CatalogWrittenByProbedCli(const std::string& path, const std::string& content) const {
    (void)path;
    (void)content;
    return true;
  }
  virtual AttachmentPlacement AttachmentPlacementFor(LaunchKind kind) const {
    (void)kind;
    return AttachmentPlacement::kWorktree;
  }
  // Called once per launch. A failure or cancellation means nothing was
  // published.
  virtual boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context,
                                                                      CancelToken cancel) = 0;
};

using RuntimeFactoryList = std::vector<std::shared_ptr<IHostedAgentRuntimeFactory>>;

}  // namespace drav

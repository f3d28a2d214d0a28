/*
 * Answers the optional probes for a vendor that has nothing to ask its program, and prints
 * UnattendedSupport on one line.
 */
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

std::ostream& operator<<(std::ostream& out, const UnattendedSupport& support) {
  // An absent reason prints as nothing, so the text does not tell it from an empty one.
  return out << "UnattendedSupport { Supported = " << (support.supported ? "true" : "false")
             << ", WithheldReason = " << support.withheld_reason.value_or("")
             << ", ProbeFailed = " << (support.probe_failed ? "true" : "false") << " }";
}

boost::asio::awaitable<bool> IHostedAgentRuntimeFactory::CheckLaunchAsync(CancelToken cancel) {
  (void)cancel;
  co_return false;
}

boost::asio::awaitable<std::optional<ModelCatalog>> IHostedAgentRuntimeFactory::ProbeModelsAsync(CancelToken cancel) {
  (void)cancel;
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<ModelCatalog>> IHostedAgentRuntimeFactory::ProbeModelsAsync(
    std::string account_directory, CancelToken cancel) {
  (void)account_directory;
  // Dispatches virtually, so a factory that overrides only the general probe serves this call too.
  co_return co_await ProbeModelsAsync(std::move(cancel));
}

}  // namespace drav

#include "daemon/orchestrator/capability_refresh.h"

#include <algorithm>

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogRefreshFailed{
    12210, LogLevel::kWarning, "LogCapabilityRefreshFailed",
    "Capability refresh ({Reason}) failed; the next registration or launch re-evaluates it."};
constexpr LogMessage kLogUnreadableSettings{
    12211, LogLevel::kWarning, "LogUnreadableSettings",
    "Experimental settings unreadable ({Problem}); keeping the committed Codex transport"};
constexpr LogMessage kLogCodexResolution{
    12212, LogLevel::kInformation, "LogCodexResolution",
    "Codex transport resolution {Generation}: switch {SwitchOn}, platform default {ByDefault}, app-server {Active} "
    "{InactiveReason}"};

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

}  // namespace

CapabilityRefresher::CapabilityRefresher(asio::any_io_executor executor, Options options, Logger logger)
    : executor_(executor),
      options_(std::move(options)),
      logger_(std::move(logger)),
      single_flight_(std::make_shared<SingleFlightRefresh>(executor)) {
  classification_pending_.store(options_.classification_pending);
  committed_.store(std::make_shared<const CodexTransportResolution>(options_.committed));
}

void CapabilityRefresher::RefreshAgentDiscovery() {
  std::vector<std::string> available = options_.available_vendors ? options_.available_vendors() : std::vector<std::string>{};
  std::sort(available.begin(), available.end());
  const std::vector<std::string> advertised =
      options_.supported_vendors ? options_.supported_vendors() : std::vector<std::string>{};
  if (!AdvertisementDirty() && !classification_pending_.load(std::memory_order_acquire) && available == advertised) {
    return;
  }
  RefreshAdvertisedCapabilities("agent discovery", false, false, true);
}

void CapabilityRefresher::RefreshAdvertisedCapabilities(std::string reason, bool force, bool probe_models,
                                                        bool discovery) {
  // Both flags when both are asked: the settings change and a rejected
  // certification need the model probe a forced run would otherwise skip.
  if (force) force_.exchange(1);
  if (probe_models) probe_models_.exchange(1);
  if (discovery) discovery_.exchange(1);
  single_flight_->Trigger([run = options_.run, reason]() { return run(reason); },
                          [logger = logger_, reason](const Error&) { logger.Log(kLogRefreshFailed, reason); });
}

CapabilityRefreshFlags CapabilityRefresher::TakeFlags() {
  return CapabilityRefreshFlags{.force = force_.exchange(0) != 0,
                                .probe_models = probe_models_.exchange(0) != 0,
                                .discovery = discovery_.exchange(0) != 0};
}

CodexTransportResolution CapabilityRefresher::CommitCodexResolution() {
  const std::shared_ptr<const CodexTransportResolution> previous = committed_.load();
  std::optional<std::string> problem;
  const CodexTransportResolution next = CodexTransportResolution::Read(
      previous->generation + 1, options_.settings, options_.codex_version,
      [&problem, previous](const std::string& text) {
        problem = text;
        return *previous;
      },
      options_.codex_by_default);
  if (problem && problem != last_problem_) logger_.Log(kLogUnreadableSettings, *problem);
  last_problem_ = problem;
  if (next.SameStateAs(*previous)) return *previous;
  committed_.store(std::make_shared<const CodexTransportResolution>(next));
  logger_.Log(kLogCodexResolution, next.generation, TrueFalse(next.switch_on), TrueFalse(next.by_default),
              TrueFalse(next.active), next.inactive_reason.value_or(""));
  if (options_.pulse) options_.pulse();
  return next;
}

void CapabilityRefresher::OnAccountsChanged(std::vector<std::pair<std::string, std::string>> accounts) {
  auto next = std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(accounts));
  const auto previous = labels_.exchange(next);
  if (previous && *previous == *next) return;
  if (options_.pulse) options_.pulse();
}

std::string CapabilityRefresher::CurrentAccountLabel(const std::string& account_id, std::string fallback) const {
  const auto labels = labels_.load();
  if (!labels) return fallback;
  for (const auto& [id, label] : *labels) {
    if (id == account_id) return label;
  }
  return fallback;
}

}  // namespace drav

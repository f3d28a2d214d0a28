/*
 * Lets a test script what a catalog probe returns and hold it open until the test decides. Each
 * ProbeModelsAsync overload picks a ProbeScript and hands it to Answer, which counts the probe,
 * parks on the script's gate if there is one, and then throws or returns the catalog. A test opens
 * a gate by cancelling its source and then calls Settle to let the parked coroutine run on.
 */
#pragma once

// Vendor factories whose catalog probes the test answers when it chooses.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/cancellation.h"
#include "daemon/headless/probe_ceiling.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "tests/support/manual_clock.h"

namespace drav::testing_support {

// Suspends the awaiting coroutine until one of `tokens` is cancelled.
inline boost::asio::awaitable<void> ParkUntil(std::vector<CancelToken> tokens) {
  // Cancelling a timer wakes only a wait already pending, so a token cancelled beforehand has to
  // be caught here.
  for (const CancelToken& token : tokens) {
    if (token.IsCancelled()) co_return;
  }
  boost::asio::steady_timer parked(co_await boost::asio::this_coro::executor,
                                   boost::asio::steady_timer::time_point::max());
  // Declared after the timer and so destroyed before it, because the callbacks hold a reference to
  // the timer.
  std::vector<CancelRegistration> registrations;
  for (const CancelToken& token : tokens) registrations.push_back(token.OnCancel([&parked] { parked.cancel(); }));
  boost::system::error_code ignored;
  // Cancelling ends the wait with an error code, which would be thrown here if it were not
  // redirected.
  co_await parked.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// Runs every handler that is ready, without waiting for timers.
inline void Settle(boost::asio::io_context& io) {
  // An io_context that ran out of work stays stopped, and poll() would then return without running
  // anything.
  io.restart();
  io.poll();
}

// How one catalog probe answers: at once, or when `gate` opens; with the
// catalog, none, or a failure.
struct ProbeScript {
  std::optional<ModelCatalog> catalog;
  bool fails = false;
  std::optional<CancelSource> gate;
};

inline ModelCatalog Models(std::vector<std::string> values) {
  ModelCatalog catalog;
  for (std::string& value : values) catalog.push_back(VendorModelOption{value, value + " label"});
  return catalog;
}

class ScriptedCatalogFactory final : public IHostedAgentRuntimeFactory {
 public:
  ScriptedCatalogFactory(std::string vendor, ProbeScript script)
      : vendor_(std::move(vendor)), script_(std::move(script)) {}

  std::string Vendor() const override { return vendor_; }
  bool IsAvailable() const override { return true; }
  std::string CliPath() const override { return {}; }
  bool SupportsUnattended() const override { return false; }
  bool SupportsRestartResume() const override { return false; }
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(RuntimeStartContext, CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "not startable");
  }

  using IHostedAgentRuntimeFactory::ProbeModelsAsync;
  // The token is ignored: cancelling the caller does not end a gated probe, only its gate does.
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(CancelToken cancel) override {
    (void)cancel;
    co_return co_await Answer(script_);
  }
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(std::string account_directory,
                                                                       CancelToken cancel) override {
    (void)cancel;
    probed_directories.push_back(account_directory);
    // A directory without a script makes at() throw std::out_of_range. By then it is recorded in
    // probed_directories but not counted in started.
    co_return co_await Answer(account_scripts.at(account_directory));
  }
  std::vector<std::string> CatalogFingerprintPaths() const override { return catalog_paths; }
  std::vector<std::string> CatalogFingerprintPathsFor(const std::string& account_directory) const override {
    return {account_directory + "/models_cache.json"};
  }

  // Probes started so far.
  int started = 0;
  std::map<std::string, ProbeScript> account_scripts;
  std::vector<std::string> probed_directories;
  std::vector<std::string> catalog_paths;

 private:
  // The script is held by reference across the wait, so its entry must outlive the probe. Since
  // fails and catalog are read after the gate opens, a test may still change them while the probe
  // is parked.
  boost::asio::awaitable<std::optional<ModelCatalog>> Answer(const ProbeScript& script) {
    // Counted before the gate, so a test can see that a probe is under way while it is still
    // parked.
    ++started;
    if (script.gate) co_await ParkUntil({script.gate->Token()});
    if (script.fails) throw std::runtime_error(vendor_ + " probe failed");
    co_return script.catalog;
  }

  std::string vendor_;
  ProbeScript script_;
};

}  // namespace drav::testing_support

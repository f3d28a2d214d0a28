#pragma once

// Watching the vendors' programs on disk, so that an upgraded or newly
// installed program is probed again and re-advertised: every tick stats each
// watched program and the files its catalog comes from (a file is read again
// only when its stat changed), and asks for a re-probe with the reason when
// one changed, when the accounts with catalogs of their own (Codex's)
// changed, or when a catalog probe that missed the start-up limit has
// answered since. Loop-only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/accounts_changed_listener.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/config/binary_probe.h"
#include "core/fs/file_facts.h"
#include "core/logging/log.h"
#include "daemon/headless/catalog_path_stat.h"
#include "daemon/headless/cli_binary_stat.h"
#include "daemon/headless/vendor_model_catalogs.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

// What the daemon advertises now, as the watcher reads it.
class IAdvertisedVendors {
 public:
  virtual ~IAdvertisedVendors() = default;
  virtual std::vector<std::string> SupportedVendors() const = 0;
  virtual std::vector<std::string> UnattendedVendors() const = 0;
  // The vendors with an entry in the advertised model catalogs.
  virtual std::vector<std::string> CatalogVendors() const = 0;
  // The fingerprints a catalog key's last probe started from.
  virtual std::optional<std::vector<CatalogPathStat>> CatalogBaseline(const std::string& key) const = 0;
  // The catalog keys whose start-up probe answered after its limit.
  virtual std::vector<std::string> LateCatalogKeys() const = 0;
  // The unattended vendors' programs as start-up found them.
  virtual std::map<std::string, std::optional<CliBinaryStat>> StartupProgramStats() const = 0;
};

// Asks for the vendor programs to be probed again and the result
// advertised. Never waits.
class IAdvertisementReprobe {
 public:
  virtual ~IAdvertisementReprobe() = default;
  virtual void Reprobe(std::string reason) = 0;
};

class VendorCliWatcher final : public IAccountsChangedListener {
 public:
  static constexpr std::chrono::seconds kTickPeriod{15};
  static constexpr LogMessage kLogChanged{25116975, LogLevel::kInformation, "LogChanged",
                                          "Re-probing advertised vendor CLIs: {Reason}"};
  static constexpr LogMessage kLogCheckFailed{25116976, LogLevel::kWarning, "LogCheckFailed",
                                              "The vendor CLI check failed; checking again at the next tick"};

  // `advertised`, `binaries`, `reprobe` and `clock` outlive the watcher.
  VendorCliWatcher(const IAdvertisedVendors& advertised, RuntimeFactoryList factories, const BinaryProbe& binaries,
                   IAdvertisementReprobe& reprobe, const Clock& clock, Logger logger,
                   std::chrono::nanoseconds period = kTickPeriod);

  // Resolves `program` through `binaries`, then through links; none when it
  // is not found or cannot be read.
  static std::optional<CliBinaryStat> StatCliBinary(const BinaryProbe& binaries, const std::string& program);

  // Builds the watch set with its first baselines (start-up's program
  // stats where it took them).
  void Start();
  // Start, then a check every period until `stopping`.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);
  // One check: the reason it asked for a re-probe with, if any.
  std::optional<std::string> Tick();
  // A snapshot whose accounts with catalogs of their own differ from the
  // last asks for a re-probe ("accounts changed") and rebuilds the watch
  // set at the next check. Before the watcher runs, snapshots are only kept: start-up
  // probes the catalogs of the accounts it read itself.
  void OnAccountsChanged(const std::shared_ptr<const AccountsSnapshotDto>& snapshot) override;

 private:
  struct WatchEntry {
    std::string key;
    std::string program;
    std::vector<std::string> catalog_paths;
  };

  using StatFacts = FileFacts;
  // What a program's last full lookup found. While the search directories
  // up to the one it was found in and the file it leads to are as they
  // were, looking it up again would find the same: a check then makes one
  // stat of the file, and the stats of those directories, which it shares
  // with the other programs.
  struct ProgramLookup {
    std::string program;
    std::vector<std::string> directories;
    std::vector<std::optional<StatFacts>> searched;
    std::string found;
    StatFacts file;
    CliBinaryStat stat;
  };
  // The search directories of one check and their stats, taken once each.
  struct CheckDirectories {
    std::vector<std::string> directories;
    std::vector<std::optional<std::optional<StatFacts>>> stats;
  };

  void BuildWatchSet();
  void PrimeBaselines();
  std::optional<std::string> Reason();
  std::optional<CliBinaryStat> ProgramStat(const std::string& key, const std::string& program, CheckDirectories& check);

  const IAdvertisedVendors& advertised_;
  std::map<std::string, std::shared_ptr<IHostedAgentRuntimeFactory>> factories_;
  const BinaryProbe& binaries_;
  std::optional<std::map<std::string, std::optional<CliBinaryStat>>> startup_stats_;
  IAdvertisementReprobe& reprobe_;
  const Clock& clock_;
  Logger logger_;
  std::chrono::nanoseconds period_;
  std::vector<WatchEntry> watch_set_;
  std::map<std::string, std::optional<CliBinaryStat>> program_baselines_;
  std::map<std::string, ProgramLookup> lookups_;
  std::map<std::string, std::vector<CatalogPathStat>> catalog_baselines_;
  std::optional<std::vector<CatalogAccount>> last_accounts_;
  std::optional<std::vector<std::string>> last_supported_;
  std::optional<std::vector<std::string>> last_unattended_;
  bool rebuild_ = false;
  bool running_ = false;
  size_t last_late_count_ = 0;
};

}  // namespace drav

#pragma once

// The models each vendor, and each signed-in account of the vendor whose
// accounts keep a catalog of their own (Codex's, by its account layout),
// offers: probed in parallel under one time limit, merged into the maps the daemon advertises,
// compared, and tied to fingerprints of the files the vendors cache them in.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/headless/catalog_path_stat.h"
#include "daemon/headless/probe_ceiling.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

struct AccountsSnapshotDto;

// Vendor id, or account id, to that catalog (ordinal keys).
using ModelCatalogMap = std::map<std::string, ModelCatalog>;
// Catalog key to the fingerprints of its files, one per catalog path.
using CatalogFingerprintMap = std::map<std::string, std::vector<CatalogPathStat>>;

// One registered account, as its catalog is probed.
struct CatalogAccount {
  std::string id;
  std::string directory;

  bool operator==(const CatalogAccount&) const = default;
};

class VendorModelCatalogs {
 public:
  // Probes every factory whose vendor is supported, all at once, each bounded
  // by `ceiling` under its vendor id. Vendors without a catalog, or whose
  // probe missed the limit, have no entry; a failed probe fails the batch.
  static boost::asio::awaitable<ModelCatalogMap> ProbeAsync(RuntimeFactoryList factories,
                                                            std::vector<std::string> supported_vendors,
                                                            CancelToken cancel,
                                                            std::optional<ProbeCeiling> ceiling = std::nullopt);
  // The same for each account's directory through its vendor's factory, bounded
  // under AccountKey(id); keyed by account id. Optional: with no factory no
  // account has a catalog.
  static boost::asio::awaitable<ModelCatalogMap> ProbeByAccountAsync(
      std::shared_ptr<IHostedAgentRuntimeFactory> factory, std::vector<CatalogAccount> accounts, CancelToken cancel,
      std::optional<ProbeCeiling> ceiling = std::nullopt);
  // Starts `probe` and waits for it at most the ceiling's limit. A probe that
  // misses it gives none and tells the listener; it is never cancelled, and when
  // it later answers with a catalog the listener hears of it (a late failure
  // is dropped). A failure within the limit propagates. Without a ceiling the
  // probe is simply awaited.
  static boost::asio::awaitable<std::optional<ModelCatalog>> Bounded(
      boost::asio::awaitable<std::optional<ModelCatalog>> probe, std::string key, std::optional<ProbeCeiling> ceiling);

  // The entries of `first` with every entry of `second` written over them.
  static ModelCatalogMap Merge(const std::optional<ModelCatalogMap>& first, const ModelCatalogMap& second);
  // The entries of `current`, then of `fresh` (which win), of live accounts
  // only; none when there was no current map and nothing is left.
  static std::optional<ModelCatalogMap> MergeByAccount(const std::optional<ModelCatalogMap>& current,
                                                       const ModelCatalogMap& fresh, const std::set<std::string>& live);
  static bool Equal(const std::optional<ModelCatalogMap>& a, const std::optional<ModelCatalogMap>& b);

  // The first factory of a supported vendor whose catalog is probed by
  // account, else none.
  static std::shared_ptr<IHostedAgentRuntimeFactory> AccountFactory(const RuntimeFactoryList& factories,
                                                                    const std::vector<std::string>& supported_vendors);
  // The accounts of that vendor in the snapshot, in snapshot order.
  static std::vector<CatalogAccount> AccountsIn(const std::shared_ptr<const AccountsSnapshotDto>& snapshot);
  // That vendor's id, " account " and the account's id ("codex account <id>").
  static std::string AccountKey(std::string_view account_id);

  // The fingerprints of every supported vendor's catalog files (an empty
  // array for a vendor without a factory), and with an account factory those of
  // each account. Optional: `account_factory` null, no account's.
  static CatalogFingerprintMap FingerprintCatalogPaths(
      const RuntimeFactoryList& factories, const std::vector<std::string>& supported_vendors,
      const std::shared_ptr<IHostedAgentRuntimeFactory>& account_factory,
      const std::optional<std::vector<CatalogAccount>>& accounts);
  // `baselines` without any account entry, plus fresh fingerprints of each
  // account's catalog files.
  static CatalogFingerprintMap WithAccountBaselines(const std::optional<CatalogFingerprintMap>& baselines,
                                                    const IHostedAgentRuntimeFactory& factory,
                                                    const std::vector<CatalogAccount>& accounts);
};

}  // namespace drav

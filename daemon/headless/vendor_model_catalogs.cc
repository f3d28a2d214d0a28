/*
 * Probes vendors, or the accounts of one vendor, for their model catalogs, and merges and
 * fingerprints the results. ProbeAsync and ProbeByAccountAsync build one probe per key, wrap each
 * in Bounded and wait for them together. With a ceiling, Bounded starts the probe on its own and
 * waits only up to the limit; the two sides share a BoundedProbe, through which a late answer
 * still reaches the listener. The remaining functions work on maps without waiting, and AccountKey
 * supplies the key that keeps account entries apart from vendor entries.
 */
#include "daemon/headless/vendor_model_catalogs.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/await_all.h"
#include "core/async/spawn.h"
#include "core/contracts/accounts_snapshot.h"
#include "core/harness/account_layout.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Both builds account keys and, through AccountKey with an empty id, gives the prefix by which
// WithAccountBaselines recognises them.
constexpr std::string_view kAccountKeyInfix = " account ";

bool Contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// What a bounded wait and its probe share; the probe may outlive the wait.
struct BoundedProbe {
  std::string key;
  // Cleared when a late answer has nobody to tell.
  std::shared_ptr<IProbeOverrunListener> listener;
  // Cancelled when the probe ends, which wakes the waiting side before the limit.
  CancelSource finished;
  bool done = false;
  // Set by the waiting side when it gives up; from then on the result has no reader.
  bool abandoned = false;
  std::optional<ModelCatalog> catalog;
  std::exception_ptr failure;
};

// Runs the probe to its end and either hands the result to the waiting side or, if that has given
// up, reports a late catalog. The state is held by shared pointer because either side may finish
// first.
asio::awaitable<void> RunBoundedProbe(asio::awaitable<std::optional<ModelCatalog>> probe,
                                      std::shared_ptr<BoundedProbe> state) {
  std::optional<ModelCatalog> catalog;
  std::exception_ptr failure;
  try {
    // The failure is caught rather than let out, so that the waiting side is always woken and can
    // rethrow it where somebody handles it.
    catalog = co_await std::move(probe);
  } catch (...) {
    failure = std::current_exception();
  }
  if (state->abandoned) {
    // Nobody waits any more: a late failure is only observed.
    if (!failure && catalog && state->listener) state->listener->AnsweredLate(state->key);
    co_return;
  }
  state->catalog = std::move(catalog);
  state->failure = failure;
  state->done = true;
  // Comes last: the result and `done` must be in place before the waiting side wakes and reads
  // them.
  state->finished.Cancel();
}

// The probes keep their factory alive, since a bounded probe may run on
// after its batch was given up.
asio::awaitable<std::optional<ModelCatalog>> ProbeVendor(std::shared_ptr<IHostedAgentRuntimeFactory> factory,
                                                         CancelToken cancel) {
  co_return co_await factory->ProbeModelsAsync(std::move(cancel));
}

asio::awaitable<std::optional<ModelCatalog>> ProbeAccount(std::shared_ptr<IHostedAgentRuntimeFactory> factory,
                                                          std::string directory, CancelToken cancel) {
  // The directory is a by-value parameter, so it lives in the coroutine and does not depend on the
  // caller's account list.
  co_return co_await factory->ProbeModelsAsync(std::move(directory), std::move(cancel));
}

std::vector<CatalogPathStat> Fingerprints(const std::vector<std::string>& paths) {
  std::vector<CatalogPathStat> stats;
  stats.reserve(paths.size());
  for (const std::string& path : paths) stats.push_back(CatalogPathStat::Of(path));
  return stats;
}

}  // namespace

// Gives the catalogs keyed by vendor. Vendors that are not supported are not probed, and those
// whose probe gave no catalog are left out of the map.
asio::awaitable<ModelCatalogMap> VendorModelCatalogs::ProbeAsync(RuntimeFactoryList factories,
                                                                 std::vector<std::string> supported_vendors,
                                                                 CancelToken cancel,
                                                                 std::optional<ProbeCeiling> ceiling) {
  std::vector<std::string> keys;
  std::vector<asio::awaitable<std::optional<ModelCatalog>>> probes;
  for (const auto& factory : factories) {
    if (!factory) continue;
    std::string vendor = factory->Vendor();
    if (!Contains(supported_vendors, vendor)) continue;
    // `vendor` is copied into the probe's key before the next line moves it away. The two vectors
    // grow together, so catalogs[i] below belongs to keys[i].
    probes.push_back(Bounded(ProbeVendor(factory, cancel), vendor, ceiling));
    keys.push_back(std::move(vendor));
  }
  std::vector<std::optional<ModelCatalog>> catalogs = co_await AwaitAll(std::move(probes));
  ModelCatalogMap result;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (catalogs[i]) result.insert_or_assign(keys[i], std::move(*catalogs[i]));
  }
  co_return result;
}

// The result is keyed by the bare account id, as MergeByAccount expects, while the listener hears
// of a late probe under its AccountKey.
asio::awaitable<ModelCatalogMap> VendorModelCatalogs::ProbeByAccountAsync(
    std::shared_ptr<IHostedAgentRuntimeFactory> factory, std::vector<CatalogAccount> accounts, CancelToken cancel,
    std::optional<ProbeCeiling> ceiling) {
  if (!factory) co_return ModelCatalogMap{};
  std::vector<asio::awaitable<std::optional<ModelCatalog>>> probes;
  probes.reserve(accounts.size());
  for (const CatalogAccount& account : accounts) {
    probes.push_back(Bounded(ProbeAccount(factory, account.directory, cancel), AccountKey(account.id), ceiling));
  }
  std::vector<std::optional<ModelCatalog>> catalogs = co_await AwaitAll(std::move(probes));
  ModelCatalogMap result;
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (catalogs[i]) result.insert_or_assign(accounts[i].id, std::move(*catalogs[i]));
  }
  co_return result;
}

// Waits for a probe no longer than the ceiling allows. With the default limit of 30 seconds, a
// probe that takes 40 gives no catalog here and Overran at 30, then AnsweredLate at 40 if it
// brings one. A failure in time is rethrown to the caller.
asio::awaitable<std::optional<ModelCatalog>> VendorModelCatalogs::Bounded(
    asio::awaitable<std::optional<ModelCatalog>> probe, std::string key, std::optional<ProbeCeiling> ceiling) {
  // Without a ceiling the probe is awaited directly, so it can neither run on alone nor be
  // reported.
  if (!ceiling) co_return co_await std::move(probe);

  auto state = std::make_shared<BoundedProbe>();
  state->key = key;
  state->listener = ceiling->listener;
  // Detached, so that nothing cancels the probe when this wait gives up.
  Spawn(co_await asio::this_coro::executor, "model catalog probe " + key, RunBoundedProbe(std::move(probe), state));
  bool limit_passed = false;
  // A probe that has already finished is not waited for.
  if (!state->done) limit_passed = co_await ceiling->clock.get().Wait(ceiling->limit, state->finished.Token());
  // Asked before limit_passed, so an answer that arrives just as the limit runs out is still used.
  if (state->done) {
    if (state->failure) std::rethrow_exception(state->failure);
    co_return std::move(state->catalog);
  }
  // Tells the probe that its result will not be collected; it must be set on both ways out below.
  state->abandoned = true;
  if (!limit_passed) {
    // This wait itself was cancelled: no catalog, and no overrun.
    state->listener = nullptr;
    co_return std::nullopt;
  }
  ceiling->listener->Overran(key);
  co_return std::nullopt;
}

// Where both maps hold a key, the catalog in `second` wins.
ModelCatalogMap VendorModelCatalogs::Merge(const std::optional<ModelCatalogMap>& first, const ModelCatalogMap& second) {
  ModelCatalogMap merged = first.value_or(ModelCatalogMap{});
  for (const auto& [key, catalog] : second) merged.insert_or_assign(key, catalog);
  return merged;
}

// Drops accounts that are gone and lets fresh catalogs replace current ones. With current {a, b},
// fresh {b, c} and live {b, c}, the result holds b and c, both from fresh.
std::optional<ModelCatalogMap> VendorModelCatalogs::MergeByAccount(const std::optional<ModelCatalogMap>& current,
                                                                   const ModelCatalogMap& fresh,
                                                                   const std::set<std::string>& live) {
  ModelCatalogMap merged;
  const auto take_live = [&merged, &live](const ModelCatalogMap& source) {
    for (const auto& [account, catalog] : source) {
      if (live.contains(account)) merged.insert_or_assign(account, catalog);
    }
  };
  if (current) take_live(*current);
  take_live(fresh);
  // None stays none while there is nothing to show. A map that existed and lost its last account
  // becomes an empty map instead, which Equal tells apart from none.
  if (!current && merged.empty()) return std::nullopt;
  return merged;
}

bool VendorModelCatalogs::Equal(const std::optional<ModelCatalogMap>& a, const std::optional<ModelCatalogMap>& b) {
  if (!a || !b) return !a && !b;
  // Ordered maps of equal size hold the same keys exactly when they are equal.
  return *a == *b;
}

// The first supported factory whose vendor keeps a catalog per account; null when there is none,
// which ProbeByAccountAsync and FingerprintCatalogPaths both accept.
std::shared_ptr<IHostedAgentRuntimeFactory> VendorModelCatalogs::AccountFactory(
    const RuntimeFactoryList& factories, const std::vector<std::string>& supported_vendors) {
  for (const auto& factory : factories) {
    if (factory && AccountLayouts::KeepModelCatalogs(factory->Vendor()) &&
        Contains(supported_vendors, factory->Vendor())) {
      return factory;
    }
  }
  return nullptr;
}

// A missing snapshot gives an empty list, the same as one without such accounts.
std::vector<CatalogAccount> VendorModelCatalogs::AccountsIn(
    const std::shared_ptr<const AccountsSnapshotDto>& snapshot) {
  std::vector<CatalogAccount> accounts;
  if (!snapshot) return accounts;
  for (const AccountViewDto& account : snapshot->accounts) {
    if (!AccountLayouts::KeepModelCatalogs(account.vendor)) continue;
    accounts.push_back(CatalogAccount{account.id, account.directory});
  }
  return accounts;
}

// The id "a1" gives the vendor's id followed by " account a1". Probes, baselines and the watcher
// must all build the key here, or their entries would not meet.
std::string VendorModelCatalogs::AccountKey(std::string_view account_id) {
  const std::optional<HarnessId> vendor = AccountLayouts::ModelCatalogVendor();
  std::string key(vendor ? HarnessNames::VendorId(*vendor) : std::string_view());
  key += kAccountKeyInfix;
  key += account_id;
  return key;
}

// Takes the state of the catalog files for each supported vendor and, when there is an account
// factory, for each account. To serve as baselines for a probe, it has to be called before that
// probe starts.
CatalogFingerprintMap VendorModelCatalogs::FingerprintCatalogPaths(
    const RuntimeFactoryList& factories, const std::vector<std::string>& supported_vendors,
    const std::shared_ptr<IHostedAgentRuntimeFactory>& account_factory,
    const std::optional<std::vector<CatalogAccount>>& accounts) {
  std::map<std::string, const IHostedAgentRuntimeFactory*> by_vendor;
  for (const auto& factory : factories) {
    // The first factory of a vendor wins. The plain pointers are good for this call, as the
    // caller's list keeps the factories alive.
    if (factory) by_vendor.try_emplace(factory->Vendor(), factory.get());
  }
  CatalogFingerprintMap fingerprints;
  for (const std::string& vendor : supported_vendors) {
    const auto found = by_vendor.find(vendor);
    // A supported vendor without a factory still gets an entry, with an empty list.
    fingerprints.insert_or_assign(vendor, found == by_vendor.end()
                                              ? std::vector<CatalogPathStat>{}
                                              : Fingerprints(found->second->CatalogFingerprintPaths()));
  }
  if (!account_factory) return fingerprints;
  return WithAccountBaselines(std::move(fingerprints), *account_factory,
                              accounts.value_or(std::vector<CatalogAccount>{}));
}

// Replaces the account entries as a whole: vendor entries are copied, the old account ones
// dropped, and each given account is read anew. An account missing from the list thus leaves no
// stale baseline behind.
CatalogFingerprintMap VendorModelCatalogs::WithAccountBaselines(const std::optional<CatalogFingerprintMap>& baselines,
                                                                const IHostedAgentRuntimeFactory& factory,
                                                                const std::vector<CatalogAccount>& accounts) {
  const std::string account_prefix = AccountKey("");
  CatalogFingerprintMap result;
  if (baselines) {
    for (const auto& [key, stats] : *baselines) {
      if (!key.starts_with(account_prefix)) result.insert_or_assign(key, stats);
    }
  }
  for (const CatalogAccount& account : accounts) {
    result.insert_or_assign(AccountKey(account.id),
                            Fingerprints(factory.CatalogFingerprintPathsFor(account.directory)));
  }
  return result;
}

}  // namespace drav

#pragma once

// The accounts directory the daemon shares with the command-line tool: the
// registry of vendor accounts ("accounts.json") and the host identity
// ("host.json"). Writers read-modify-write the registry under a cross-process
// lock and every write raises its revision by one; readers take no lock
// (the registry is only ever replaced by a rename). Nothing is kept in
// memory: every call reads the files afresh. All calls block (lock waits),
// so the daemon makes them off the loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/reading_store.h"
#include "core/base/error.h"
#include "core/fs/atomic_write.h"
#include "core/harness/vendor_account.h"
#include "core/json/json.h"
#include "core/store/daemon_store.h"

namespace drav {

struct AccountRegistry {
  int32_t version = 1;
  int64_t revision = 0;
  // In file order; the first entry wins wherever an id is looked up.
  std::vector<VendorAccount> accounts;

  bool operator==(const AccountRegistry&) const = default;
  // The first account with this id (exact), or none.
  const VendorAccount* Find(std::string_view id) const;

  // Every writer stores the revision and the accounts: a file without them
  // is damage, never a registry of no accounts at revision 0.
  using R = AccountRegistry;
  static constexpr auto kJson = json::Record("AccountRegistry", json::Member("version", &R::version),
                                             json::Member("revision", &R::revision).Required(),
                                             json::Member("accounts", &R::accounts).Required());
};

struct HostIdentity {
  std::optional<std::string> host_id;
  bool operator==(const HostIdentity&) const = default;
  static constexpr auto kJson = json::Record("HostIdentity", json::Member("host_id", &HostIdentity::host_id));
};

class AccountStore {
 public:
  // A registry change: none leaves the registry as it is (nothing written,
  // the revision stays); a registry is stored with the loaded revision + 1,
  // whatever revision it carries.
  using Mutation = std::function<std::optional<AccountRegistry>(const AccountRegistry& loaded)>;

  // How long a read waits for a registry that another writer is replacing.
  static constexpr std::chrono::milliseconds kInFlightWait{50};

  // Both files are replaced through `writes`, which outlives the store.
  AccountStore(std::string directory, AtomicWriteCalls& writes) : directory_(std::move(directory)), writes_(writes) {}

  // The directory "accounts" next to the daemons directory.
  static AccountStore Beside(const DaemonStore& store, AtomicWriteCalls& writes);

  const std::string& Directory() const { return directory_; }
  std::string RegistryPath() const { return directory_ + "/accounts.json"; }
  std::string LockPath() const { return directory_ + "/accounts.lock"; }
  std::string HostPath() const { return directory_ + "/host.json"; }
  // The same directory written through the same calls.
  bool operator==(const AccountStore& other) const {
    return directory_ == other.directory_ && &writes_.get() == &other.writes_.get();
  }

  // A missing file is an empty registry (revision 0); nothing is created.
  // While another writer's replacement is in flight (a temporary younger
  // than 5 s beside it) a missing file is looked for again for at most
  // kInFlightWait.
  // Entries without an id, or whose directory is not absolute, are left
  // out. A file that is not a registry, one without its revision or its
  // accounts included, fails ("<path> is not a valid account registry.",
  // "<path> is empty.").
  Result<AccountRegistry> Load() const;
  // Load, with none for a registry that cannot be read.
  std::optional<AccountRegistry> TryLoad() const;
  // One locked read-modify-write; the revision of the registry as it now
  // stands.
  Result<int64_t> Mutate(const Mutation& mutation) const;
  // The mutation sees the readings too; `after_commit` runs with the
  // registry as it now stands, both locks still held. The accounts lock is
  // taken first and the readings lock second, so no two holders deadlock.
  using ReadingsMutation =
      std::function<std::optional<AccountRegistry>(const AccountRegistry& loaded, const ReadingStore& held)>;
  using AfterCommit = std::function<Result<void>(const AccountRegistry& committed, const ReadingStore& held)>;
  Result<int64_t> MutateWithReadings(const ReadingsMutation& mutation, const AfterCommit& after_commit) const;
  // The host id, created on first use as 32 lower-case hex digits. A
  // damaged identity (no host id, not one, no regular file, a dangling
  // link, a file that cannot be read) is set aside and a new id made.
  Result<std::string> HostId() const;
  // The usage readings kept beside the registry.
  ReadingStore Readings() const { return ReadingStore(directory_, LockDirectory()); }
  // The configuration root's lock directory, beside the accounts directory,
  // where both locks of this directory live.
  std::string LockDirectory() const;

 private:
  Result<void> Save(const AccountRegistry& registry) const;
  Result<void> EnsureDirectory() const;
  // The temporaries of crashed writers; a file that cannot be deleted is
  // skipped.
  void DeleteLeftoverTemporaries() const;

  std::string directory_;
  std::reference_wrapper<AtomicWriteCalls> writes_;
};

}  // namespace drav

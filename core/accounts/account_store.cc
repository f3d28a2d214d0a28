#include "core/accounts/account_store.h"

#include <filesystem>
#include <system_error>

#include "core/async/clock.h"
#include "core/config/atomic_file.h"
#include "core/config/config_file_lock.h"
#include "core/control/control_json.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/json/codec.h"
#include "core/logging/log.h"

DRAV_JSON_INSTANTIATE(AccountRegistry)
DRAV_JSON_INSTANTIATE(HostIdentity)

namespace drav {

namespace {

namespace fs = std::filesystem;

// Whether a directory can be made physical (every link resolved).
bool Normalizable(const std::string& directory) {
  std::error_code ec;
  (void)fs::weakly_canonical(directory, ec);
  return !ec;
}

bool Usable(const VendorAccount& account) {
  return !account.id.empty() && !account.directory.empty() && account.directory.front() == '/' &&
         Normalizable(account.directory);
}

// The text of a file, or none when it does not exist.
Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::string>();
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) {
    if (text.error().system == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return text.error();
  }
  return std::optional<std::string>(std::move(*text));
}

constexpr LogMessage kLogHostIdentitySetAside{
    1148203897, LogLevel::kWarning, "LogHostIdentitySetAside",
    "The host identity {Path} could not be read ({Reason}); it was set aside as {Aside} and a new host id made"};

const Logger& AccountStoreLog() {
  static const Logger logger = LoggerFactory::Instance().CreateLogger("drav.Accounts.AccountStore");
  return logger;
}

// The host identity at `path`: its host id, or why it cannot be used;
// neither when nothing is there.
struct HostIdentityRead {
  std::optional<std::string> host_id;
  std::optional<std::string> damage;
};

HostIdentityRead ReadHostIdentity(const std::string& path) {
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(path, ec);
  if (ec || !fs::exists(link)) return {};
  if (!fs::exists(fs::status(path, ec))) return {.damage = "it is a link to nothing"};
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return {.damage = text.error().message};
  Result<HostIdentity> identity = json::Read<HostIdentity>(*text);
  if (!identity) return {.damage = "it is not a valid host identity"};
  if (!identity->host_id || identity->host_id->empty()) return {.damage = "it has no host_id"};
  return {.host_id = std::move(identity->host_id)};
}

// A writer's temporary written this recently may be renamed over the
// registry any moment.
constexpr std::chrono::seconds kInFlightAge{5};
constexpr std::chrono::milliseconds kInFlightPause{5};

bool ReplaceInFlight(const std::string& registry_path) {
  const auto now = fs::file_time_type::clock::now();
  for (const std::string& temporary : AtomicFile::ListTemporaries(registry_path, true)) {
    std::error_code ec;
    const auto written = fs::last_write_time(temporary, ec);
    if (ec) continue;
    const auto age = now > written ? now - written : written - now;
    if (age < kInFlightAge) return true;
  }
  return false;
}

// The registry's text, or none when there is none. A missing registry
// while another writer's replacement is in flight is read again for at
// most kInFlightWait.
Result<std::optional<std::string>> ReadRegistry(const std::string& path) {
  const Clock::SteadyTime start = SystemClock().SteadyNow();
  Result<std::optional<std::string>> text = ReadIfPresent(path);
  while (text && !*text) {
    if (!ReplaceInFlight(path)) break;
    text = ReadIfPresent(path);
    if (!text || *text) break;
    if (SystemClock().SteadyNow() - start >= AccountStore::kInFlightWait) break;
    WaitOnThisThread(SystemClock(), kInFlightPause);
    text = ReadIfPresent(path);
  }
  return text;
}

Result<void> Replace(AtomicWriteCalls& writes, const std::string& path, std::string_view text) {
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.follow_links = true;
  // Made durable: a registry lost to a power failure after its rename would
  // leave an empty file that every later load refuses.
  options.sync = true;
  return WriteFileAtomicWith(writes, path, text, options);
}

}  // namespace

const VendorAccount* AccountRegistry::Find(std::string_view id) const {
  for (const VendorAccount& account : accounts) {
    if (account.id == id) return &account;
  }
  return nullptr;
}

bool VendorAccount::LabelIsUserSet() const {
  if (label_set_by_user) return *label_set_by_user;
  return label != fs::path(directory).filename().string();
}

AccountStore AccountStore::Beside(const DaemonStore& store, AtomicWriteCalls& writes) {
  fs::path root(store.Root());
  if (!root.has_filename()) root = root.parent_path();
  return AccountStore((root.parent_path() / "accounts").string(), writes);
}

std::string AccountStore::LockDirectory() const {
  return (fs::path(directory_).parent_path() / ".locks").string();
}

Result<AccountRegistry> AccountStore::Load() const {
  const std::string path = RegistryPath();
  Result<std::optional<std::string>> text = ReadRegistry(path);
  if (!text) return text.error();
  if (!*text) return AccountRegistry{};
  // The literal null reads as a record at its defaults, that is a registry
  // of no accounts, which a damaged file must never become.
  if (IsJsonNullDocument(**text)) return Error::Make(ErrorReason::kInvalid, path + " is empty.");
  Result<AccountRegistry> registry = json::Read<AccountRegistry>(**text);
  if (!registry) {
    Error error = Error::Make(ErrorReason::kInvalid, path + " is not a valid account registry.");
    error.subject = registry.error().message;
    return error;
  }
  std::erase_if(registry->accounts, [](const VendorAccount& account) { return !Usable(account); });
  return registry;
}

std::optional<AccountRegistry> AccountStore::TryLoad() const {
  Result<AccountRegistry> registry = Load();
  if (!registry) return std::nullopt;
  return std::move(*registry);
}

Result<int64_t> AccountStore::Mutate(const Mutation& mutation) const {
  Result<ConfigFileLock::Lease> lease = ConfigFileLock::Acquire(LockPath(), LockDirectory());
  if (!lease) return lease.error();
  Result<AccountRegistry> loaded = Load();
  if (!loaded) return loaded.error();
  std::optional<AccountRegistry> wanted = mutation(*loaded);
  if (!wanted) return loaded->revision;
  wanted->revision = loaded->revision + 1;
  if (Result<void> saved = Save(*wanted); !saved) return saved.error();
  return wanted->revision;
}

Result<int64_t> AccountStore::MutateWithReadings(const ReadingsMutation& mutation,
                                                 const AfterCommit& after_commit) const {
  Result<ConfigFileLock::Lease> lease = ConfigFileLock::Acquire(LockPath(), LockDirectory());
  if (!lease) return lease.error();
  const ReadingStore readings = Readings();
  Result<ConfigFileLock::Lease> readings_lease = ConfigFileLock::Acquire(readings.LockPath(), LockDirectory());
  if (!readings_lease) return readings_lease.error();
  Result<AccountRegistry> loaded = Load();
  if (!loaded) return loaded.error();
  std::optional<AccountRegistry> wanted = mutation(*loaded, readings);
  AccountRegistry committed = std::move(*loaded);
  if (wanted) {
    wanted->revision = committed.revision + 1;
    if (Result<void> saved = Save(*wanted); !saved) return saved.error();
    committed = std::move(*wanted);
  }
  if (Result<void> after = after_commit(committed, readings); !after) return after.error();
  return committed.revision;
}

Result<void> AccountStore::Save(const AccountRegistry& registry) const {
  if (Result<void> made = EnsureDirectory(); !made) return made;
  DeleteLeftoverTemporaries();
  Result<std::string> text = json::Write(registry, json::IndentedOptions());
  if (!text) return text.error();
  return Replace(writes_, RegistryPath(), *text);
}

void AccountStore::DeleteLeftoverTemporaries() const {
  // Under the accounts lock no other writer of the registry is active, so
  // every temporary is a crashed writer's.
  for (const std::string& temporary : AtomicFile::ListTemporaries(RegistryPath(), true)) {
    std::error_code ec;
    fs::remove(temporary, ec);
  }
}

Result<void> AccountStore::EnsureDirectory() const { return OwnerOnlyDirectory::Ensure(directory_); }

Result<std::string> AccountStore::HostId() const {
  Result<ConfigFileLock::Lease> lease = ConfigFileLock::Acquire(LockPath(), LockDirectory());
  if (!lease) return lease.error();
  const std::string path = HostPath();
  const HostIdentityRead read = ReadHostIdentity(path);
  if (read.host_id) return *read.host_id;
  if (read.damage) {
    // A damaged identity keeps its bytes for a person and gives way to a
    // new one, so the accounts are published again.
    Result<std::string> aside = MoveAside(path, SystemClock().UtcNow());
    if (!aside) return aside.error();
    AccountStoreLog().Log(kLogHostIdentitySetAside, path, *read.damage, *aside);
  }
  std::string id = RandomHex(32);
  if (Result<void> made = EnsureDirectory(); !made) return made.error();
  Result<std::string> written = json::Write(HostIdentity{id}, json::IndentedOptions());
  if (!written) return written.error();
  if (Result<void> replaced = Replace(writes_, path, *written); !replaced) return replaced.error();
  return id;
}

}  // namespace drav

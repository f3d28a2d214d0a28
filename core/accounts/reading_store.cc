/*
 * Keeps one JSON file per account in the readings directory and gives access to it one account at
 * a time or as a whole. TryRecord is the locked path: it takes the readings lock, finds the
 * account in the registry, reads the current file, lets the caller's update decide and writes the
 * result. The bulk calls LoadAll and Stat take no lock and share one sorted listing of the
 * directory. An account's generation ties a file to its registry entry, and a file of another
 * generation reads as empty on the TryRecord path.
 */
#include "core/accounts/reading_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/accounts/account_store.h"
#include "core/config/config_file_lock.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(drav::ReadingFile)

namespace drav {

namespace {

namespace fs = std::filesystem;

// The cast comes before the multiplication so that the product is computed in 64 bits: 2 s and 5
// ns give 2000000005.
int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

constexpr std::string_view kReadingExtension = ".json";

// The account of a reading file's path: its file name without ".json"
// (what the path's stem is), from the text alone, so that an idle poll
// builds no path objects.
std::string_view ReadingAccountId(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The path must end with the extension, or the unsigned subtraction could wrap. ReadingPaths
  // lists only such names; "/a/readings/x1.json" gives "x1".
  return name.substr(0, name.size() - kReadingExtension.size());
}

// A file name with the extension ".json": a dot file named ".json" has none.
bool IsReadingFileName(std::string_view name) {
  return name.size() > kReadingExtension.size() && name.ends_with(kReadingExtension);
}

}  // namespace

ReadingStore::ReadingStore(std::string accounts_directory, std::string lock_directory)
    : accounts_directory_(std::move(accounts_directory)), lock_directory_(std::move(lock_directory)) {}

// An id becomes part of a file name, so it must not be able to name another directory.
bool ReadingStore::SafeId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length is needed because the set starts with a NUL character: without it the view
  // would end there and hold nothing.
  return id.find_first_of(std::string_view("\0/\\", 3)) == std::string::npos;
}

Result<std::string> ReadingStore::PathFor(const std::string& id) const {
  if (!SafeId(id)) return Error::Make(ErrorReason::kArgument, "'" + id + "' cannot name a reading file.");
  return Directory() + "/" + id + ".json";
}

std::optional<ReadingFile> ReadingStore::Parse(std::string_view text) {
  // A usable file has every window's limit, every session's id, the
  // constraints of a marker and the reading itself present and not null:
  // what values_present refuses to read without. Sessions may be null only
  // in memory, where it marks the file unusable too.
  json::Options options = json::ContextOptions();
  options.values_present = true;
  Result<ReadingFile> file = json::Read<ReadingFile>(text, options);
  if (!file || !file->sessions) return std::nullopt;
  return std::move(*file);
}

Result<std::string> ReadingStore::Serialize(const ReadingFile& file) { return json::Write(file); }

// A missing or unusable file and one of another generation read alike as an empty reading: a file
// at generation 2 asked for at generation 3 gives an empty one at 3. Only a file that exists but
// cannot be read is an error, so that a caller does not overwrite content it never saw.
Result<ReadingFile> ReadingStore::ReadNormalized(const std::string& account_id, int64_t generation) const {
  Result<std::string> path = PathFor(account_id);
  if (!path) return path.error();
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    Result<std::string> text = SharedFileText::ReadAllTextShared(*path);
    // The file may vanish between the check and the read; that counts as missing.
    if (!text && text.error().system != std::errc::no_such_file_or_directory) return text.error();
    if (text) {
      if (std::optional<ReadingFile> file = Parse(*text); file && file->reading.generation == generation) {
        return std::move(*file);
      }
    }
  }
  return ReadingFile::Empty(generation);
}

// Takes no lock itself; TryRecord calls it with the readings lock held. The accounts directory is
// ensured before the readings directory inside it, and the text is complete before the file is
// touched.
Result<void> ReadingStore::WriteFile(const std::string& account_id, const ReadingFile& file) const {
  Result<std::string> path = PathFor(account_id);
  if (!path) return path.error();
  if (Result<void> made = OwnerOnlyDirectory::Ensure(accounts_directory_); !made) return made;
  if (Result<void> made = OwnerOnlyDirectory::Ensure(Directory()); !made) return made;
  Result<std::string> text = Serialize(file);
  if (!text) return text.error();
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.follow_links = false;
  // A reading is rebuilt by the next observation: not made durable.
  options.sync = false;
  return WriteFileAtomic(*path, *text, options);
}

// False means that nothing was recorded, whether the lock wait ran out, the account is unknown,
// the update declined or the write failed. Only the readings lock is taken here, never the
// accounts lock after it, which keeps to the order of AccountStore::MutateWithReadings.
bool ReadingStore::TryRecord(const std::string& account_id, const Update& update) const {
  if (!SafeId(account_id)) return false;
  Result<ConfigFileLock::Lease> lease = ConfigFileLock::Acquire(LockPath(), lock_directory_, kLockWait);
  if (!lease) return false;
  // Only reads the registry: the calls it would write through are never made.
  const std::optional<AccountRegistry> registry = AccountStore(accounts_directory_, SystemAtomicWriteCalls()).TryLoad();
  if (!registry) return false;
  // Points into the registry above, which must therefore live until the update has run.
  const VendorAccount* account = registry->Find(account_id);
  if (!account) return false;
  Result<ReadingFile> current = ReadNormalized(account_id, account->generation);
  if (!current) return false;
  std::optional<ReadingFile> next = update(*current, *account);
  if (!next) return false;
  return WriteFile(account_id, *next).has_value();
}

std::vector<std::string> ReadingStore::ReadingPaths() const {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator it(Directory(), ec);
  // A directory that cannot be opened, for example before the first reading is written, gives an
  // empty list.
  if (ec) return paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    const std::string& path = it->path().native();
    const size_t slash = path.rfind('/');
    if (!IsReadingFileName(slash == std::string::npos ? std::string_view(path)
                                                      : std::string_view(path).substr(slash + 1))) {
      continue;
    }
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    paths.push_back(path);
  }
  // Directory order is unspecified; sorting lets two listings be compared entry by entry.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::map<std::string, ReadingFile> ReadingStore::LoadAll() const {
  std::vector<std::string> unreadable;
  return LoadAll(unreadable);
}

// Appends to the list of unreadable paths without clearing it. Files are keyed by their name, and
// the generation is not checked here, so a caller must compare it with the account's before
// relying on a reading.
std::map<std::string, ReadingFile> ReadingStore::LoadAll(std::vector<std::string>& unreadable) const {
  std::map<std::string, ReadingFile> files;
  for (const std::string& path : ReadingPaths()) {
    Result<std::string> text = SharedFileText::ReadAllTextShared(path);
    std::optional<ReadingFile> file = text ? Parse(*text) : std::nullopt;
    if (!file) {
      // Gone since it was listed is no damage.
      if (text || text.error().system != std::errc::no_such_file_or_directory) unreadable.push_back(path);
      continue;
    }
    files.emplace(std::string(ReadingAccountId(path)), std::move(*file));
  }
  return files;
}

// Follows links, and any failure gives the default record. Inode and change time are included
// because a replaced file can have the same length and write time as the one before it.
FileStat FileStat::Of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStat{};
  return FileStat{.exists = true,
                  .length = static_cast<int64_t>(st.st_size),
                  .write_time_ns = Nanos(st.st_mtim),
                  .inode = static_cast<uint64_t>(st.st_ino),
                  .change_time_ns = Nanos(st.st_ctim)};
}

// Opens no reading, so it costs far less than LoadAll. The order is that of the paths, not of the
// ids: "a-b.json" comes before "a.json", while the map of LoadAll has "a" first.
std::vector<ReadingStat> ReadingStore::Stat() const {
  std::vector<ReadingStat> stats;
  const std::vector<std::string> paths = ReadingPaths();
  stats.reserve(paths.size());
  for (const std::string& path : paths) {
    FileStat stat = FileStat::Of(path);
    // Removed since the listing, so it is left out.
    if (!stat.exists) continue;
    stats.push_back(ReadingStat{.account_id = std::string(ReadingAccountId(path)), .stat = stat});
  }
  return stats;
}

}  // namespace drav

#include "core/accounts/reading_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/accounts/account_store.h"
#include "core/config/config_file_lock.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/json/codec.h"

namespace drav {

namespace {

// The file as read, before the usability check: a null or absent reading
// or session list makes it unusable.
struct ParsedReadingFile {
  std::optional<AccountReadingDto> reading;
  std::optional<std::vector<ReadingSession>> sessions;
  std::optional<std::vector<json::DateTimeOffset>> refresh_origins;

  bool operator==(const ParsedReadingFile&) const = default;
  using R = ParsedReadingFile;
  static constexpr auto kJson =
      json::Record("ReadingFile", json::Member("reading", &R::reading), json::Member("sessions", &R::sessions),
                   json::Member("refresh_origins", &R::refresh_origins));
};

}  // namespace

}  // namespace drav

DRAV_JSON_INSTANTIATE(drav::ReadingFile)
DRAV_JSON_INSTANTIATE(drav::ParsedReadingFile)

namespace drav {

namespace {

namespace fs = std::filesystem;

int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

ReadingStore::ReadingStore(std::string accounts_directory, std::string lock_directory)
    : accounts_directory_(std::move(accounts_directory)), lock_directory_(std::move(lock_directory)) {}

bool ReadingStore::SafeId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("\0/\\", 3)) == std::string::npos;
}

Result<std::string> ReadingStore::PathFor(const std::string& id) const {
  if (!SafeId(id)) return Error::Make(ErrorReason::kArgument, "'" + id + "' cannot name a reading file.");
  return Directory() + "/" + id + ".json";
}

std::optional<ReadingFile> ReadingStore::Parse(std::string_view text) {
  Result<ParsedReadingFile> parsed = json::Read<ParsedReadingFile>(text);
  if (!parsed || !parsed->reading || !parsed->sessions) return std::nullopt;
  return ReadingFile{std::move(*parsed->reading), std::move(parsed->sessions), std::move(parsed->refresh_origins)};
}

Result<std::string> ReadingStore::Serialize(const ReadingFile& file) { return json::Write(file); }

Result<ReadingFile> ReadingStore::ReadNormalized(const std::string& account_id, int64_t generation) const {
  Result<std::string> path = PathFor(account_id);
  if (!path) return path.error();
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    Result<std::string> text = SharedFileText::ReadAllTextShared(*path);
    if (!text && text.error().system != std::errc::no_such_file_or_directory) return text.error();
    if (text) {
      if (std::optional<ReadingFile> file = Parse(*text); file && file->reading.generation == generation) {
        return std::move(*file);
      }
    }
  }
  return ReadingFile::Empty(generation);
}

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

bool ReadingStore::TryRecord(const std::string& account_id, const Update& update) const {
  if (!SafeId(account_id)) return false;
  Result<ConfigFileLock::Lease> lease = ConfigFileLock::Acquire(LockPath(), lock_directory_, kLockWait);
  if (!lease) return false;
  const std::optional<AccountRegistry> registry = AccountStore(accounts_directory_).TryLoad();
  if (!registry) return false;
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
  if (ec) return paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    if (it->path().extension() != ".json") continue;
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::map<std::string, ReadingFile> ReadingStore::LoadAll() const {
  std::map<std::string, ReadingFile> files;
  for (const std::string& path : ReadingPaths()) {
    Result<std::string> text = SharedFileText::ReadAllTextShared(path);
    if (!text) continue;
    if (std::optional<ReadingFile> file = Parse(*text)) files.emplace(fs::path(path).stem().string(), std::move(*file));
  }
  return files;
}

std::vector<ReadingStat> ReadingStore::Stat() const {
  std::vector<ReadingStat> stats;
  for (const std::string& path : ReadingPaths()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    stats.push_back(ReadingStat{.account_id = fs::path(path).stem().string(),
                                .length = static_cast<int64_t>(st.st_size),
                                .write_time_ns = Nanos(st.st_mtim),
                                .inode = static_cast<uint64_t>(st.st_ino),
                                .change_time_ns = Nanos(st.st_ctim)});
  }
  return stats;
}

}  // namespace drav

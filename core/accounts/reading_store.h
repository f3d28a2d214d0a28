#pragma once

// The usage readings of the registered accounts: one file "<id>.json" per
// account in the accounts directory's "readings", guarded across processes
// by the lock of "readings.lock" beside it. A stored reading of another
// generation than its account's reads as empty, so a new login starts from
// nothing. Writes are atomic but not made durable: a reading is rebuilt by
// the next observation. Every call goes to the disk; all calls block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/reading_file.h"
#include "core/base/error.h"
#include "core/harness/vendor_account.h"

namespace drav {

struct AccountRegistry;

// What tells a rewritten file from the one seen before: an atomic
// replacement of a same-length file within one tick shows a new inode and
// change time. A missing or unreadable file is the default stat.
struct FileStat {
  bool exists = false;
  int64_t length = 0;
  int64_t write_time_ns = 0;
  uint64_t inode = 0;
  int64_t change_time_ns = 0;
  bool operator==(const FileStat&) const = default;
  static FileStat Of(const std::string& path);
};

struct ReadingStat {
  std::string account_id;
  FileStat stat;
  bool operator==(const ReadingStat&) const = default;
};

class ReadingStore {
 public:
  static constexpr std::chrono::milliseconds kLockWait{50};

  // The new file for the account's current one, or none to leave it.
  using Update = std::function<std::optional<ReadingFile>(const ReadingFile& current, const VendorAccount& account)>;

  // `accounts_directory` holds the registry; `lock_directory` the lock
  // files the registry's lock uses too.
  ReadingStore(std::string accounts_directory, std::string lock_directory);

  std::string Directory() const { return accounts_directory_ + "/readings"; }
  std::string LockPath() const { return accounts_directory_ + "/readings.lock"; }

  // Not empty, not "." or "..", no NUL, "/" or "\\".
  static bool SafeId(const std::string& id);
  // "'<id>' cannot name a reading file." for an unsafe id.
  Result<std::string> PathFor(const std::string& id) const;

  // Under the readings lock (waiting at most kLockWait): the registered
  // account's file, updated and written. False when the id is unsafe, the
  // lock is busy, the registry is unreadable, the account is not
  // registered, `update` gives none, or a read or write fails.
  bool TryRecord(const std::string& account_id, const Update& update) const;

  // The caller holds the readings lock (TryRecord, or the account store's
  // MutateWithReadings).
  Result<ReadingFile> ReadNormalized(const std::string& account_id, int64_t generation) const;
  Result<void> WriteFile(const std::string& account_id, const ReadingFile& file) const;

  // Every usable file by its name without ".json"; no lock.
  std::map<std::string, ReadingFile> LoadAll() const;
  // The same, with the paths of the files that could not be read or used
  // put in `unreadable`.
  std::map<std::string, ReadingFile> LoadAll(std::vector<std::string>& unreadable) const;
  // The reading files in name order; no lock.
  std::vector<ReadingStat> Stat() const;

  // The file of `text`, or none for one that is not JSON or not usable.
  static std::optional<ReadingFile> Parse(std::string_view text);
  static Result<std::string> Serialize(const ReadingFile& file);

 private:
  std::vector<std::string> ReadingPaths() const;

  std::string accounts_directory_;
  std::string lock_directory_;
};

}  // namespace drav

/*
 * Builds the accounts snapshot and tells whether two snapshots have the same content. Build joins
 * the registry with the readings, matched by account id and generation, asks each vendor's layout
 * for the recording state, and adds the default directories. Equivalent compares two such
 * snapshots and leaves refresh times and readings to ReadingMerge.
 */
#include "core/accounts/account_snapshot_builder.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/accounts/reading_merge.h"
#include "core/base/ascii_text.h"

namespace drav {

namespace {

namespace fs = std::filesystem;

}  // namespace

std::string_view RecordingStates::Token(RecordingState state) {
  switch (state) {
    case RecordingState::kNotWired: return "not_wired";
    case RecordingState::kBroken: return "broken";
    case RecordingState::kInstalled: return "installed";
    case RecordingState::kRecording: return "recording";
  }
  // Reached only by a value outside the enumerators above, such as one made by a cast.
  throw std::out_of_range("recording state out of range");
}

RecordingState AccountWiring::State(const VendorAccount& account, const std::string& home) {
  return AccountLayouts::For(account.vendor).State(account, home);
}

std::optional<std::string> DirectoryKey::Of(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and appends the rest, so a
  // directory not created yet still gets a key. A relative path is taken from the current
  // directory.
  fs::path physical = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  std::string key = physical.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  // "/home/u/.Claude" and "/home/u/.claude" share one key, so equal keys alone do not prove the
  // same directory.
  return ToLowerAscii(key);
}

AccountsSnapshotDto AccountSnapshotBuilder::Build(const AccountRegistry& registry, const std::string& host_id,
                                                  const std::map<HarnessId, std::string>& defaults,
                                                  const std::string& home,
                                                  const std::map<std::string, ReadingFile>& readings) {
  AccountsSnapshotDto snapshot{.host_id = host_id, .revision = registry.revision};
  for (const VendorAccount& account : registry.accounts) {
    std::optional<std::string> key = DirectoryKey::Of(account.directory);
    // An account without a key is left out, so the snapshot can hold fewer views than the registry
    // has accounts.
    if (!key) continue;
    // Only a reading of the account's current login counts.
    std::optional<AccountReadingDto> reading;
    // A reading of generation 2 is dropped once the account is at generation 3, and the view then
    // goes out without one.
    if (auto found = readings.find(account.id);
        found != readings.end() && found->second.reading.generation == account.generation) {
      reading = found->second.reading;
    }
    snapshot.accounts.push_back(AccountViewDto{
        .id = account.id,
        .vendor = std::string(HarnessNames::VendorId(account.vendor)),
        .directory = account.directory,
        .directory_key = std::move(*key),
        .label = account.label,
        .recording_state = std::string(RecordingStates::Token(AccountWiring::State(account, home))),
        .email = account.email,
        .org_id = account.org_id,
        .org_name = account.org_name,
        .plan = account.plan,
        .vendor_account_id = account.vendor_account_id,
        .sign_in = account.sign_in,
        .generation = account.generation,
        .refreshed_at = account.refreshed_at,
        .refresh_error = account.refresh_error,
        .limits_error = account.limits_error,
        .reading = std::move(reading)});
  }
  // The map's order is the vendor enumeration's: Claude Code before Codex.
  for (const auto& [vendor, directory] : defaults) {
    // Unlike an account, a default directory without a key stays in the snapshot, with its path as
    // written, case included, in the key's place.
    snapshot.defaults.push_back(DefaultDirectoryDto{.vendor = std::string(HarnessNames::VendorId(vendor)),
                                                    .directory = directory,
                                                    .directory_key = DirectoryKey::Of(directory).value_or(directory)});
  }
  return snapshot;
}

namespace {

bool EquivalentViews(const AccountViewDto& a, const AccountViewDto& b) {
  // The members that need their own comparison are cleared in copies, so one != covers the rest,
  // including a member added to the view later.
  AccountViewDto x = a;
  AccountViewDto y = b;
  x.reading.reset();
  y.reading.reset();
  x.refreshed_at.reset();
  y.refreshed_at.reset();
  // The refresh times are compared from the originals: 12:00+02:00 and 10:00Z are the same instant
  // and make no difference.
  if (x != y || !ReadingMerge::SameInstant(a.refreshed_at, b.refreshed_at)) return false;
  // Once this has passed, a reading in `a` guarantees one in `b` for the dereference below.
  if (a.reading.has_value() != b.reading.has_value()) return false;
  return !a.reading || ReadingMerge::Equivalent(*a.reading, *b.reading);
}

}  // namespace

bool AccountSnapshotBuilder::Equivalent(const AccountsSnapshotDto& a, const AccountsSnapshotDto& b) {
  // Given both end iterators, std::equal returns false for lists of different length. Order counts
  // as well: the same accounts in another order are a change.
  return a.host_id == b.host_id && a.revision == b.revision && a.defaults == b.defaults &&
         std::equal(a.accounts.begin(), a.accounts.end(), b.accounts.begin(), b.accounts.end(), EquivalentViews);
}

}  // namespace drav

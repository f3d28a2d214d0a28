/*
 * Compares the vendors' programs and catalog files on disk with remembered baselines and asks for
 * a re-probe when they differ. Start builds the watch set and its first baselines; RunAsync then
 * calls Tick once a period, and Tick acts on what Reason finds. Reason moves each baseline forward
 * as it compares, so one change is reported once. ProgramStat keeps earlier lookups to spare a
 * full path search at every check. OnAccountsChanged only marks the watch set for rebuilding, and
 * the next check does the work.
 */
#include "daemon/headless/vendor_cli_watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "core/fs/path_text.h"
#include "core/harness/account_layout.h"
#include "daemon/headless/last_write_ticks.h"

namespace drav {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows before giving up (ELOOP).
constexpr int kMaxLinkHops = 40;

// Follows the chain of links at `path` to its final target (`path` itself
// when it is no link); none when the chain cannot be read.
std::optional<fs::path> FinalTarget(const fs::path& path) {
  std::error_code error;
  fs::path current = path;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(current, error)); ++hops) {
    // Also ends a loop of links. Forty links are followed; if the path reached is still a link,
    // the lookup gives up.
    if (hops == kMaxLinkHops) return std::nullopt;
    const fs::path target = fs::read_symlink(current, error);
    if (error) return std::nullopt;
    // A relative target counts from the directory that holds the link: /usr/bin/x pointing to
    // ../lib/x becomes /usr/bin/../lib/x and then /usr/lib/x.
    current = (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
  }
  // A failed status read ends the loop just as a plain file does, so the error has to be checked
  // to tell them apart.
  if (error) return std::nullopt;
  return current;
}

}  // namespace

namespace {

// Where a lookup found a program (before links), and the program's stat.
struct CliLookup {
  // Kept apart from the target's path in `stat`, because ProgramStat has to match it against the
  // search directories, and the target may lie elsewhere.
  std::string found;
  CliBinaryStat stat;
};

// `facts` gets the stat of the file the program leads to.
std::optional<CliLookup> LookUpCliBinary(const BinaryProbe& binaries, const std::string& program, struct stat& facts) {
  // Path functions such as fs::absolute can throw. One unreadable program must count as not found
  // rather than stop the check of the others.
  try {
    std::optional<std::string> resolved = binaries.Resolve(program);
    if (!resolved) return std::nullopt;
    const std::optional<fs::path> target = FinalTarget(fs::absolute(*resolved).lexically_normal());
    if (!target) return std::nullopt;
    // stat fills `facts` for the caller as well, so the size and time returned and the facts kept
    // by ProgramStat come from the same read.
    if (::stat(target->c_str(), &facts) != 0 || S_ISDIR(facts.st_mode)) return std::nullopt;
    return CliLookup{std::move(*resolved),
                     CliBinaryStat{target->string(), static_cast<int64_t>(facts.st_size), LastWriteTicks(facts)}};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<CliBinaryStat> VendorCliWatcher::StatCliBinary(const BinaryProbe& binaries, const std::string& program) {
  struct stat facts {};
  std::optional<CliLookup> lookup = LookUpCliBinary(binaries, program, facts);
  if (!lookup) return std::nullopt;
  return std::move(lookup->stat);
}

// Gives the same answer as StatCliBinary, but first tries the lookup kept under `key`. That one is
// reused when the program name, the search directories that mattered and the file itself are
// unchanged; otherwise it is dropped and a full search is made.
std::optional<CliBinaryStat> VendorCliWatcher::ProgramStat(const std::string& key, const std::string& program,
                                                           CheckDirectories& check) {
  // A name with a separator in it is a path, so the search directories have no say in where it
  // leads.
  const bool searched = program.find('/') == std::string::npos && program.find('\\') == std::string::npos;
  const auto directory_stat = [&check](size_t i) -> const std::optional<StatFacts>& {
    // Two levels of optional: the outer one says whether this check has looked at the directory
    // yet, the inner one whether there was anything to read. A missing directory is therefore
    // looked at only once per check too.
    std::optional<std::optional<StatFacts>>& taken = check.stats[i];
    if (!taken) taken = FileFactsAt(check.directories[i]);
    return *taken;
  };
  if (auto kept = lookups_.find(key); kept != lookups_.end()) {
    const ProgramLookup& last = kept->second;
    // The directory lists must be equal before the loop compares by position, since `searched` and
    // the check's stats are matched by index. For a program given as a path, `searched` is empty
    // and the loop does nothing.
    bool same = last.program == program && (!searched || last.directories == check.directories);
    for (size_t i = 0; same && i < last.searched.size(); ++i) same = directory_stat(i) == last.searched[i];
    if (same) {
      // Unchanged directories do not prove an unchanged file: rewriting a program in place leaves
      // its directory's times alone. Hence the extra look at the file.
      if (const std::optional<StatFacts> now = FileFactsAt(last.found); now && *now == last.file) return last.stat;
    }
    lookups_.erase(kept);
  }
  // The directories are looked at before the search: a change made after
  // them shows at the next check, as long as it moves their times. A
  // directory written within the last moments may be written again within
  // the same tick of the file system's clock, which leaves its times as
  // they were: a lookup over one is not kept.
  ProgramLookup lookup{.program = program};
  if (searched) {
    lookup.directories = check.directories;
    for (size_t i = 0; i < check.directories.size(); ++i) lookup.searched.push_back(directory_stat(i));
  }
  // Taken before the search, so that the settled test below measures from a moment no later than
  // the lookup.
  const auto looked = SystemClock().UtcNow();
  struct stat facts {};
  std::optional<CliLookup> found = LookUpCliBinary(binaries_, program, facts);
  if (!found) return std::nullopt;
  if (searched) {
    // Kept only when it came from these directories; the directories after
    // the one it was found in do not matter.
    size_t count = 0;
    // Finds which directory supplied the program. If none matches, the probe found it by some
    // other way, which the directory stats cannot vouch for, so the result is returned but not
    // kept.
    while (count < lookup.directories.size() && FullPath(lookup.directories[count] + "/" + program) != found->found) {
      ++count;
    }
    if (count == lookup.directories.size()) return std::move(found->stat);
    // With directories A, B and C and the program found in B, count is 1 and the stats of A and B
    // stay. A matters because a program put there later would be found first.
    lookup.searched.resize(count + 1);
    for (const std::optional<StatFacts>& directory : lookup.searched) {
      if (directory && !directory->SettledAt(looked)) return std::move(found->stat);
    }
  }
  lookup.found = std::move(found->found);
  lookup.file = FileFactsOf(facts);
  lookup.stat = found->stat;
  lookups_.insert_or_assign(key, std::move(lookup));
  return std::move(found->stat);
}

namespace {

// Two keys "a" and "b" with ", " give "a, b"; an empty list gives an empty text.
std::string JoinedKeys(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

bool WatchListHas(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

VendorCliWatcher::VendorCliWatcher(const IAdvertisedVendors& advertised, RuntimeFactoryList factories,
                                   const BinaryProbe& binaries, IAdvertisementReprobe& reprobe,
                                   const Clock& clock, Logger logger, std::chrono::nanoseconds period)
    : advertised_(advertised),
      binaries_(binaries),
      reprobe_(reprobe),
      clock_(clock),
      logger_(std::move(logger)),
      period_(period) {
  // Empty slots are skipped, and emplace keeps the first factory when two name the same vendor.
  for (auto& factory : factories) {
    if (factory) factories_.emplace(factory->Vendor(), std::move(factory));
  }
}

void VendorCliWatcher::BuildWatchSet() {
  std::set<std::string> vendors;
  for (std::string& vendor : advertised_.UnattendedVendors()) vendors.insert(std::move(vendor));
  const std::vector<std::string> catalog_vendors = advertised_.CatalogVendors();
  for (const auto& [vendor, factory] : factories_) {
    // A vendor that is not unattended is still watched when it has catalog files or an advertised
    // catalog, since a change on disk could alter its models.
    if (!factory->CatalogFingerprintPaths().empty() || WatchListHas(catalog_vendors, vendor)) vendors.insert(vendor);
  }
  std::vector<WatchEntry> entries;
  for (const std::string& vendor : vendors) {
    auto factory = factories_.find(vendor);
    if (factory == factories_.end()) continue;
    entries.push_back(WatchEntry{vendor, factory->second->CliPath(), factory->second->CatalogFingerprintPaths()});
  }
  for (const auto& [vendor, factory] : factories_) {
    // Account entries need a snapshot to have arrived, a vendor that keeps catalogs per account,
    // and that vendor being supported now. Their program is left empty, because the vendor's own
    // entry watches it.
    if (!last_accounts_ || !AccountLayouts::KeepModelCatalogs(vendor) ||
        !WatchListHas(advertised_.SupportedVendors(), vendor)) {
      continue;
    }
    for (const CatalogAccount& account : *last_accounts_) {
      entries.push_back(WatchEntry{VendorModelCatalogs::AccountKey(account.id), "",
                                   factory->CatalogFingerprintPathsFor(account.directory)});
    }
  }
  std::erase_if(entries, [](const WatchEntry& e) { return e.program.empty() && e.catalog_paths.empty(); });
  // Sorted by key so that the reason lists changed keys in a steady order.
  std::sort(entries.begin(), entries.end(), [](const WatchEntry& a, const WatchEntry& b) { return a.key < b.key; });
  watch_set_ = std::move(entries);
}

// Fills in baselines only for keys that have none. Existing ones must survive a rebuild: taking
// them afresh would swallow a change made since the last check.
void VendorCliWatcher::PrimeBaselines() {
  std::set<std::string> keys;
  for (const WatchEntry& entry : watch_set_) {
    keys.insert(entry.key);
    if (!program_baselines_.contains(entry.key)) {
      std::optional<CliBinaryStat> stat;
      // The start-up value is used even when it says "not found". A program installed between
      // start-up and this call then differs from its baseline at the first check and is reported.
      if (startup_stats_ && startup_stats_->contains(entry.key)) {
        stat = startup_stats_->at(entry.key);
      } else if (!entry.program.empty()) {
        stat = StatCliBinary(binaries_, entry.program);
      }
      program_baselines_.emplace(entry.key, std::move(stat));
    }
    if (!catalog_baselines_.contains(entry.key)) {
      // The state the last probe started from is preferred to the state now, so a file changed
      // while the probe ran still shows as a change.
      std::optional<std::vector<CatalogPathStat>> stats = advertised_.CatalogBaseline(entry.key);
      if (!stats) {
        stats.emplace();
        for (const std::string& path : entry.catalog_paths) stats->push_back(CatalogPathStat::Of(path));
      }
      catalog_baselines_.emplace(entry.key, std::move(*stats));
    }
  }
  // Keys that left the watch set lose their state; should they come back, they start from a new
  // baseline.
  std::erase_if(program_baselines_, [&](const auto& kept) { return !keys.contains(kept.first); });
  std::erase_if(catalog_baselines_, [&](const auto& kept) { return !keys.contains(kept.first); });
  std::erase_if(lookups_, [&](const auto& kept) { return !keys.contains(kept.first); });
  // Start-up's stats are good for the first priming only. For a key added later they would be out
  // of date.
  startup_stats_.reset();
}

// The start-up stats must be fetched before PrimeBaselines, which uses them up. Setting running_
// lets account snapshots ask for re-probes from here on.
void VendorCliWatcher::Start() {
  running_ = true;
  startup_stats_ = advertised_.StartupProgramStats();
  last_supported_ = advertised_.SupportedVendors();
  last_unattended_ = advertised_.UnattendedVendors();
  BuildWatchSet();
  PrimeBaselines();
}

boost::asio::awaitable<void> VendorCliWatcher::RunAsync(CancelToken stopping) {
  Start();
  while (co_await clock_.Wait(period_, stopping)) {
    // A failed check is logged and the loop goes on; without the catch one exception would end the
    // watching for good.
    try {
      Tick();
    } catch (const std::exception& failure) {
      // The failure goes on the line after the message.
      logger_.LogText(kLogCheckFailed.level, kLogCheckFailed.event_id,
                      std::string(kLogCheckFailed.text_template) + "\n" + EscapeLogText(failure.what()));
    }
  }
}

std::optional<std::string> VendorCliWatcher::Tick() {
  std::optional<std::string> reason = Reason();
  if (reason) {
    logger_.Log(kLogChanged, *reason);
    reprobe_.Reprobe(*reason);
  }
  return reason;
}

std::optional<std::string> VendorCliWatcher::Reason() {
  std::vector<std::string> supported = advertised_.SupportedVendors();
  std::vector<std::string> unattended = advertised_.UnattendedVendors();
  if (supported != last_supported_ || unattended != last_unattended_) {
    last_supported_ = std::move(supported);
    last_unattended_ = std::move(unattended);
    rebuild_ = true;
  }
  // The flag is set just above or by OnAccountsChanged, and is cleared as it is read.
  if (std::exchange(rebuild_, false)) {
    BuildWatchSet();
    PrimeBaselines();
  }
  std::vector<std::string> changed;
  CheckDirectories check;
  // Read once, so that all programs in this check are judged against the same list; the stats are
  // filled in by ProgramStat as they are needed.
  check.directories = binaries_.SearchDirectories();
  check.stats.resize(check.directories.size());
  for (const WatchEntry& entry : watch_set_) {
    std::string program = entry.program;
    if (auto factory = factories_.find(entry.key); factory != factories_.end()) {
      // The factory's path may have changed since the watch set was built. A current path wins,
      // and an empty one leaves the entry's own in place.
      if (std::string current = factory->second->CliPath(); !current.empty()) program = std::move(current);
    }
    std::optional<CliBinaryStat> stat = program.empty() ? std::nullopt : ProgramStat(entry.key, program, check);
    std::optional<CliBinaryStat>& baseline = program_baselines_[entry.key];
    // A program that disappeared is no change; its return is one when it
    // differs from what was last seen.
    const bool program_changed = stat && (!baseline || *baseline != *stat);
    if (program_changed) baseline = stat;

    std::vector<CatalogPathStat>& catalog = catalog_baselines_[entry.key];
    std::vector<CatalogPathStat> now;
    now.reserve(entry.catalog_paths.size());
    for (const std::string& path : entry.catalog_paths) {
      std::optional<CatalogPathStat> previous;
      for (const CatalogPathStat& old : catalog) {
        if (old.path == path) previous = old;
      }
      // The previous stat goes along so that an unchanged file need not be read again.
      now.push_back(CatalogPathStat::Of(path, previous));
    }
    const bool catalog_changed = !CatalogPathStat::SameCatalog(catalog, now);
    // Replaced even when the catalogs count as the same, so the next check compares with the
    // latest stats.
    catalog = std::move(now);
    if (program_changed || catalog_changed) changed.push_back(entry.key);
  }
  std::optional<std::string> reason;
  if (!changed.empty()) reason = JoinedKeys(changed, ", ") + " CLI binary or catalog files changed on disk";
  std::vector<std::string> late = advertised_.LateCatalogKeys();
  // Compared by count: going from 0 to 1 late key gives a reason, and the next check, still at 1,
  // gives none.
  if (late.size() != last_late_count_) {
    last_late_count_ = late.size();
    std::sort(late.begin(), late.end());
    const std::string answered = "the " + JoinedKeys(late, ", ") + " model catalog probe answered after startup";
    reason = reason ? *reason + "; " + answered : answered;
  }
  return reason;
}

void VendorCliWatcher::OnAccountsChanged(const std::shared_ptr<const AccountsSnapshotDto>& snapshot) {
  std::vector<CatalogAccount> accounts = VendorModelCatalogs::AccountsIn(snapshot);
  std::optional<std::vector<CatalogAccount>> previous = std::exchange(last_accounts_, std::move(accounts));
  // The new list is already stored, so a snapshot that comes before Start is not lost. Once
  // running, the first snapshot counts as a change, as there is nothing to compare it with.
  if (!running_ || (previous && *previous == *last_accounts_)) return;
  rebuild_ = true;
  reprobe_.Reprobe("accounts changed");
}

}  // namespace drav

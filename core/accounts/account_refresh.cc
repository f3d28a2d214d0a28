/*
 * Refreshes one account in two registry commits around a probe that holds no lock. RunCoreAsync
 * claims the account by raising its probe_seq, awaits the probe, then commits the answer and
 * updates the reading within one store call. The claimed copy carries its sequence to Commit,
 * where a comparison with committed_probe_seq decides whether the answer still counts. That commit
 * builds on the account as loaded then, not on the claimed copy, so other changes made during the
 * probe survive. A changed login raises the generation, which separates its readings from the
 * former login's.
 */
#include "core/accounts/account_refresh.h"

#include <unistd.h>

#include <utility>

#include "core/accounts/reading_merge.h"
#include "core/async/thread_pool.h"

namespace drav {

namespace {

namespace asio = boost::asio;

json::DateTimeOffset Now(const Clock& clock) { return json::DateTimeOffset::FromSystemTime(clock.UtcNow()); }

// Without an entry of that id the copy comes back unchanged; an account that is gone is not added
// again.
AccountRegistry Replace(const AccountRegistry& registry, const VendorAccount& account) {
  AccountRegistry out = registry;
  for (VendorAccount& entry : out.accounts) {
    if (entry.id == account.id) {
      entry = account;
      break;
    }
  }
  return out;
}

// A value missing on either side proves nothing, so it counts as no difference.
template <class T>
bool BothDiffer(const std::optional<T>& a, const std::optional<T>& b) {
  return a && b && *a != *b;
}

// The probe's own error is reported first, even when the answer was also superseded. Vendors that
// report no usage limits get the identity step alone.
std::vector<WiringStep> Steps(HarnessId vendor, const ProbeResult& result, bool committed) {
  std::vector<WiringStep> steps;
  steps.push_back({"identity", !result.identity_error,
                   result.identity_error ? *result.identity_error
                   : committed           ? AccountRefresh::Describe(result)
                                         : "superseded by a newer refresh"});
  if (HostedVendorTraits::Of(vendor).reports_usage_limits) {
    // The readings are not kept yet: limits that came back are reported,
    // not recorded.
    std::string detail = result.limits_error ? *result.limits_error
                         : !result.limits    ? result.limits_note.value_or("no limits reported")
                         : !committed        ? "superseded by a newer refresh"
                                             : "not recorded: no reading store";
    steps.push_back({"limits", !result.limits_error, std::move(detail)});
  }
  return steps;
}

// Whether the account was refreshed, or a probe of it started, less than
// `window` before `now`.
bool ProbedWithin(const VendorAccount& account, json::DateTimeOffset now, std::chrono::nanoseconds window) {
  std::optional<json::DateTimeOffset> last = account.refreshed_at;
  // The later of the two times counts, so a probe that is still running, or that ended without
  // setting refreshed_at, also holds back the next one.
  if (account.probe_started_at && (!last || account.probe_started_at->utc_ticks > last->utc_ticks)) {
    last = account.probe_started_at;
  }
  // A tick is 100 ns, so a window of 30 s is 300,000,000 ticks. An age equal to the window is
  // already outside it, and a time later than `now`, as after the clock was set back, does not
  // count as recent.
  const int64_t window_ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(window).count() / 100;
  return last && last->utc_ticks <= now.utc_ticks && now.utc_ticks - last->utc_ticks < window_ticks;
}

// What the claim found: a probe fresh enough to skip this one, or the
// account as it is being probed.
struct ProbeClaim {
  // With `fresh` false and `probing` empty, the account was not in the registry.
  bool fresh = false;
  std::optional<VendorAccount> probing;
};

// Marks the account as being probed, with the next probe sequence, unless it
// is gone or was probed within `fresh_within`.
std::optional<AccountRegistry> ClaimForProbe(const AccountRegistry& loaded, const std::string& id,
                                             json::DateTimeOffset claimed_at,
                                             std::optional<std::chrono::nanoseconds> fresh_within, ProbeClaim& claim) {
  const VendorAccount* account = loaded.Find(id);
  if (account == nullptr) return std::nullopt;
  if (fresh_within && ProbedWithin(*account, claimed_at, *fresh_within)) {
    claim.fresh = true;
    return std::nullopt;
  }
  VendorAccount snapshot = *account;
  // The same snapshot goes into the registry and to the probe, so Commit later compares exactly
  // the claimed number: a stored 7 becomes 8 in both.
  snapshot.probe_seq += 1;
  snapshot.probe_started_at = claimed_at;
  claim.probing = snapshot;
  return Replace(loaded, snapshot);
}

// A new login retires the sessions of the old generation's reading, keeping
// the newest kRetiredSessionsKept.
void RetireSessionsOf(VendorAccount& next, const ReadingStore& readings, const std::string& id,
                      int64_t old_generation) {
  // A reading that cannot be read, or that lists no sessions, leaves the retired list as it was;
  // the change of login goes ahead regardless.
  Result<ReadingFile> old = readings.ReadNormalized(id, old_generation);
  if (!old || !old->sessions) return;
  std::vector<std::string> retired = next.retired_sessions.value_or(std::vector<std::string>{});
  for (const ReadingSession& session : *old->sessions) retired.push_back(session.session_id);
  // New ids are appended, so the oldest stand in front: 250 retired ids and 10 new ones make 260,
  // and the first 4 are dropped.
  if (retired.size() > AccountRefresh::kRetiredSessionsKept) {
    retired.erase(retired.begin(), retired.end() - static_cast<std::ptrdiff_t>(AccountRefresh::kRetiredSessionsKept));
  }
  next.retired_sessions = std::move(retired);
}

// Merges the probed limits into the reading of the account's generation and
// notes where they came from.
Result<void> MergeIntoReading(const ReadingStore& readings, const std::string& id, int64_t generation,
                              const ReadingObservation& limits) {
  Result<ReadingFile> file = readings.ReadNormalized(id, generation);
  if (!file) return file.error();
  file->reading = ReadingMerge::Apply(file->reading, limits);
  std::vector<json::DateTimeOffset> origins = file->refresh_origins.value_or(std::vector<json::DateTimeOffset>{});
  origins.push_back(limits.produced_at);
  // Trimmed like the retired sessions: the newest origin was appended last, so the front is what
  // goes.
  if (origins.size() > ReadingFile::kRefreshOriginsKept) {
    origins.erase(origins.begin(), origins.end() - static_cast<std::ptrdiff_t>(ReadingFile::kRefreshOriginsKept));
  }
  file->refresh_origins = std::move(origins);
  return readings.WriteFile(id, *file);
}

}  // namespace

AccountIdentity AccountIdentityRules::Of(const VendorAccount& account) {
  return {account.email, account.org_id, account.org_name, account.plan, account.vendor_account_id};
}

bool AccountIdentityRules::Differs(HarnessId vendor, const AccountIdentity& recorded, const AccountIdentity& probed) {
  // An organisation or plan alone does not count as a recorded login.
  if (!recorded.email && !recorded.vendor_account_id) return false;
  if (HostedVendorTraits::Of(vendor).identity_by_vendor_account) {
    // When both sides have the vendor account id, it decides alone: a new e-mail under the same id
    // is still the same login. The e-mail is compared only when an id is missing.
    if (recorded.vendor_account_id && probed.vendor_account_id) {
      return *recorded.vendor_account_id != *probed.vendor_account_id;
    }
    return BothDiffer(recorded.email, probed.email);
  }
  // The same e-mail in another organisation is another login.
  if (BothDiffer(recorded.org_id, probed.org_id)) return true;
  return BothDiffer(recorded.email, probed.email);
}

AccountIdentity AccountIdentityRules::Commit(const AccountIdentity& recorded, const AccountIdentity& probed,
                                             bool replace) {
  // Fields the probe left out become empty here, so a new login without a known plan does not
  // inherit the former login's plan.
  if (replace) return probed;
  auto pick = [](const std::optional<std::string>& p, const std::optional<std::string>& r) { return p ? p : r; };
  return {pick(probed.email, recorded.email), pick(probed.org_id, recorded.org_id),
          pick(probed.org_name, recorded.org_name), pick(probed.plan, recorded.plan),
          pick(probed.vendor_account_id, recorded.vendor_account_id)};
}

std::string AccountRefresh::Describe(const ProbeResult& result) {
  if (result.sign_in == ProbeResult::kSignedIn) {
    if (result.identity && result.identity->email) return "signed in as " + *result.identity->email;
    return "signed in";
  }
  if (result.sign_in == ProbeResult::kSignedOut) return "signed out";
  return "sign-in unknown";
}

std::optional<VendorAccount> AccountRefresh::Commit(VendorAccount current, const VendorAccount& probing,
                                                    const ProbeResult& result, json::DateTimeOffset probe_start) {
  // With overlapping probes 5 and 6, if 6 commits first, 5 is dropped because 5 <= 6; if 5 commits
  // first, 6 is still accepted after it.
  if (probing.probe_seq <= current.committed_probe_seq) return std::nullopt;
  // Recorded before the error check below, so a failed newer probe also shuts out an older answer
  // that arrives after it.
  current.committed_probe_seq = probing.probe_seq;
  // Assigned even when empty: a probe without an error clears the previous one.
  current.refresh_error = result.identity_error;
  current.limits_error =
      HostedVendorTraits::Of(current.vendor).reports_usage_limits ? result.limits_error : std::nullopt;
  // Fills in a start time the account lacks; a change of login found below overwrites it.
  if (current.generation > 0 && !current.generation_started_at) current.generation_started_at = probe_start;
  if (result.hook_trust) {
    current.hook_trust = result.hook_trust->trust;
    current.hook_trust_fingerprint = result.hook_trust->fingerprint;
  }
  // After an identity error the sign-in state, identity and label keep their last known values,
  // while the errors and hook trust set above are still returned for storing.
  if (result.identity_error) return current;
  if (result.sign_in) current.sign_in = result.sign_in;
  if (result.identity) {
    const AccountIdentity recorded = AccountIdentityRules::Of(current);
    const bool changed = AccountIdentityRules::Differs(current.vendor, recorded, *result.identity);
    const AccountIdentity merged = AccountIdentityRules::Commit(recorded, *result.identity, changed);
    current.email = merged.email;
    current.org_id = merged.org_id;
    current.org_name = merged.org_name;
    current.plan = merged.plan;
    current.vendor_account_id = merged.vendor_account_id;
    const bool user_set = current.LabelIsUserSet();
    current.label_set_by_user = user_set;
    // A label the user did not choose follows the e-mail; a chosen one survives even a change of
    // login.
    if (!user_set && merged.email) current.label = *merged.email;
    if (changed) {
      // Readings carry the generation they belong to, so raising it detaches the former login's:
      // the snapshot builder leaves out a reading with another number.
      current.generation += 1;
      current.generation_started_at = probe_start;
    }
  }
  return current;
}

// The store, probe and clock are held by reference across suspensions, so the caller must keep
// them alive until the refresh completes; the id is the coroutine's own copy.
asio::awaitable<Result<std::optional<RefreshOutcome>>> AccountRefresh::RunCoreAsync(
    const AccountStore& store, std::string id, const IAccountProbe& probe, const Clock& clock,
    std::optional<std::chrono::nanoseconds> fresh_within, CancelToken cancel) {
  // 1. The claim.
  ProbeClaim claim;
  const json::DateTimeOffset claimed_at = Now(clock);
  Result<int64_t> claimed = co_await RunOnPool([&] {
    return store.Mutate(
        [&](const AccountRegistry& loaded) { return ClaimForProbe(loaded, id, claimed_at, fresh_within, claim); });
  });
  if (!claimed) co_return claimed.error();
  if (claim.fresh) co_return std::optional<RefreshOutcome>();
  // An account that is gone yields an outcome with `found` false, which callers can tell from the
  // empty optional of a skipped refresh.
  if (!claim.probing) co_return std::optional<RefreshOutcome>(RefreshOutcome{.found = false, .revision = *claimed});
  const VendorAccount& probing = *claim.probing;

  // 2. The probe, outside every lock.
  const json::DateTimeOffset probe_start = Now(clock);
  Result<ProbeResult> result = co_await probe.ProbeAsync(probing, cancel);
  // The claim's probe_started_at stays behind, so a retry with `fresh_within` is skipped until
  // that window has passed, although refreshed_at never moved.
  if (!result) co_return result.error();
  const json::DateTimeOffset finished = Now(clock);

  // 3. The second commit, with the readings: a new login retires the
  // sessions of the old one's reading, and the committed answer's limits
  // are merged into the reading of the account's generation.
  bool found = false;
  bool committed = false;
  std::optional<int64_t> old_generation;
  Result<int64_t> stored = co_await RunOnPool([&] {
    return store.MutateWithReadings(
        [&](const AccountRegistry& loaded, const ReadingStore& readings) -> std::optional<AccountRegistry> {
          const VendorAccount* account = loaded.Find(id);
          if (account == nullptr) return std::nullopt;
          found = true;
          VendorAccount current = *account;
          current.refreshed_at = finished;
          std::optional<VendorAccount> next = Commit(current, probing, *result, probe_start);
          committed = next.has_value();
          if (next && next->generation != account->generation) {
            // Noted for the second callback, which deletes the old reading's file; the session ids
            // therefore have to be taken from it here.
            old_generation = account->generation;
            RetireSessionsOf(*next, readings, id, account->generation);
          }
          return Replace(loaded, next ? *next : current);
        },
        [&](const AccountRegistry& now, const ReadingStore& readings) -> Result<void> {
          const VendorAccount* account = now.Find(id);
          if (!account || !committed) return {};
          // The deletion has to come before the merge, since the reverse order would remove the
          // limits just written.
          if (old_generation) {
            if (Result<std::string> path = readings.PathFor(id)) ::unlink(path->c_str());
          }
          if (!result->limits) return {};
          return MergeIntoReading(readings, id, account->generation, *result->limits);
        });
  });
  if (!stored) co_return stored.error();
  RefreshOutcome outcome{.found = found, .revision = *stored};
  if (found) outcome.steps = Steps(probing.vendor, *result, committed);
  co_return std::optional<RefreshOutcome>(std::move(outcome));
}

}  // namespace drav

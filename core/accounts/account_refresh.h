#pragma once

// One refresh of one registered account: a short claim commit, the vendor's
// probe outside every lock, then a second commit that keeps the answer only
// when no probe that started later was committed meanwhile. Overlapping
// refreshes of the daemon and the command-line tool therefore agree on the
// newest answer whichever finishes last.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/account_store.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/harness/codex/account_probe.h"

namespace drav {

struct WiringStep {
  std::string name;
  bool succeeded = false;
  std::string detail;
  bool operator==(const WiringStep&) const = default;
};

struct RefreshOutcome {
  // The account still existed when the answer was committed.
  bool found = false;
  std::vector<WiringStep> steps;
  // The registry revision after the refresh's last commit.
  int64_t revision = 0;
  bool operator==(const RefreshOutcome&) const = default;
};

struct AccountIdentityRules {
  static AccountIdentity Of(const VendorAccount& account);
  // Whether the probed login is another login than the recorded one; the
  // first login seen is never a change.
  static bool Differs(HarnessId vendor, const AccountIdentity& recorded, const AccountIdentity& probed);
  // The probed identity when the login changed; else each field the probed
  // value when present, the recorded one otherwise.
  static AccountIdentity Commit(const AccountIdentity& recorded, const AccountIdentity& probed, bool replace);
};

class AccountRefresh {
 public:
  // A new login's reading credits no session of an earlier one.
  static constexpr size_t kRetiredSessionsKept = 256;
  // "signed in as <email>", "signed in", "signed out" or "sign-in unknown".
  static std::string Describe(const ProbeResult& result);
  // The account after a probe's answer, or none when a probe that started
  // later was already committed (`current` keeps only its refreshed_at).
  static std::optional<VendorAccount> Commit(VendorAccount current, const VendorAccount& probing,
                                             const ProbeResult& result, json::DateTimeOffset probe_start);

  // Refreshes the account with `id`; none when `fresh_within` is given and
  // the account was probed or refreshed within it. Store failures and the
  // probe's own errors end the refresh (the claim stays committed). The
  // store calls run on the pool.
  static boost::asio::awaitable<Result<std::optional<RefreshOutcome>>> RunCoreAsync(
      const AccountStore& store, std::string id, const IAccountProbe& probe, const Clock& clock,
      std::optional<std::chrono::nanoseconds> fresh_within, CancelToken cancel);
};

}  // namespace drav

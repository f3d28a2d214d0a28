#pragma once

// What a vendor's account probe answers for one registered account: who is
// signed in, the usage limits left and the trust of our hooks. The account
// refresher keeps the last good reading and shows the error texts of a
// reading that is missing. The probes live beside the vendor knowledge they
// run (Claude Code's "auth status", Codex's app-server), so their contract
// lives here too.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/harness/codex/codex_hook_trust.h"
#include "core/harness/codex/codex_rate_limits.h"
#include "core/harness/vendor_account.h"

namespace drav {

struct AccountIdentity {
  std::optional<std::string> email;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  std::optional<std::string> plan;
  std::optional<std::string> vendor_account_id;
  bool operator==(const AccountIdentity&) const = default;
};

struct ProbeResult {
  static constexpr std::string_view kSignedIn = "signed_in";
  static constexpr std::string_view kSignedOut = "signed_out";

  std::optional<std::string> sign_in;
  std::optional<AccountIdentity> identity;
  std::optional<std::string> identity_error;
  std::optional<ReadingObservation> limits;
  std::optional<std::string> limits_error;
  std::optional<HookTrustObservation> hook_trust;
  // Why the limits were not asked for at all.
  std::optional<std::string> limits_note;
  bool operator==(const ProbeResult&) const = default;
};

class IAccountProbe {
 public:
  // The daemon builds every account probe with this limit.
  static constexpr std::chrono::seconds kDefaultLimit{10};

  virtual ~IAccountProbe() = default;
  // How long one probe may take.
  virtual std::chrono::nanoseconds Limit() const = 0;
  // Every failure of the probe is an error text in the result; only the
  // caller's cancellation ("cancelled") and what the probe cannot tell
  // apart from a broken vendor program are errors.
  virtual boost::asio::awaitable<Result<ProbeResult>> ProbeAsync(VendorAccount account, CancelToken cancel) const = 0;
};

}  // namespace drav

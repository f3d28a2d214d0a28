#pragma once

// Which sign-in a hub connection was opened with. The token provider offers
// the identity of every credential it hands out while a connection is being
// negotiated; the first one offered wins and is committed once the
// connection is up. A later commit of a different identity means the stored
// sign-in changed underneath the link (the recording hub restarts then).
// Each distinct reason for having no usable sign-in is logged once.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/credentials.h"
#include "core/logging/log.h"

namespace drav {

struct HubIdentity {
  std::string account;
  std::optional<std::string> server;
  std::optional<std::string> provider;
  bool operator==(const HubIdentity&) const = default;

  // The identity of an Ok state with stored tokens: the access token's
  // subject (else the GitHub user name), the tokens' server and provider.
  static std::optional<HubIdentity> Of(const CredentialState& state);
  // The "sub" claim of a JWT, read without verifying it.
  static std::optional<std::string> Subject(std::string_view bearer);
  // Account or provider differ; or both servers are known and differ.
  static bool Differs(const HubIdentity& a, const HubIdentity& b);
  // Whether `state` no longer matches the connection's identity. Nothing
  // negotiated: never. A state that is not Ok: only NotAuthenticated and
  // WrongServer count as a change.
  static bool Changed(const std::optional<HubIdentity>& negotiated, const CredentialState& state);
};

// The identity fields of the control hub connection. Any thread may call
// any member: each field is one atomically swapped reference.
class HubSignInTracker {
 public:
  static constexpr LogMessage kLogHubCredentialProblem{1120214040, LogLevel::kWarning, "LogHubCredentialProblem",
                                                       "The daemon cannot sign in to {ServerUrl}: {Problem}"};
  static constexpr LogMessage kLogHubTokenFromAnotherServer{
      492894225, LogLevel::kWarning, "LogHubTokenFromAnotherServer",
      "The daemon is configured for {ServerUrl}, but its profile's token was issued by {IssuedBy}. Run `drav "
      "login` for {ServerUrl}, or reinstall the daemon on the profile that holds it."};
  static constexpr LogMessage kLogHubNoSignIn{
      1793286717, LogLevel::kWarning, "LogHubNoSignIn",
      "The daemon has no usable sign-in for {ServerUrl} ({Status}). Run `drav login` for that server."};

  // `server_url`: the configured server, as the log lines name it.
  HubSignInTracker(std::string server_url, Logger logger)
      : server_url_(std::move(server_url)), logger_(std::move(logger)) {}

  // Stores `identity` as pending unless one is pending already.
  void OfferPending(const std::optional<HubIdentity>& identity);
  void ClearPending() { pending_.store(nullptr); }
  std::optional<HubIdentity> Pending() const;
  std::optional<HubIdentity> Negotiated() const;
  // Makes the pending identity (which stays pending) the negotiated one.
  // True when the sign-in changed: an earlier identity existed and the new
  // one is none or differs from it.
  bool Commit();

  // Logs why `state` (which has no bearer) gives no sign-in, unless the same
  // reason was logged last.
  void LogSignInUnavailable(const CredentialState& state);
  // A bearer was handed out: the next problem is logged again.
  void ClearProblem() { last_problem_key_.store(nullptr); }

 private:
  std::string server_url_;
  Logger logger_;
  std::atomic<std::shared_ptr<const HubIdentity>> pending_;
  std::atomic<std::shared_ptr<const HubIdentity>> negotiated_;
  std::atomic<std::shared_ptr<const std::string>> last_problem_key_;
};

}  // namespace drav

#pragma once

// The machine credential the daemon may authenticate with instead of a
// person's token: a client id and secret for the token endpoint, and the
// rules for where that secret may be sent.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/contracts/sign_in_records.h"

namespace drav {

// The token endpoint used when neither the environment nor the server names
// one.
inline constexpr std::string_view kDefaultMachineTokenUrl = "https://auth.brindaval.dev/oauth2/token";

struct MachineAuth {
  std::optional<std::string> client_id;      // DRAV_CLIENT_ID
  std::optional<std::string> client_secret;  // DRAV_CLIENT_SECRET; never logged
  std::optional<std::string> token_url;      // DRAV_WORKOS_TOKEN_URL, replaces every other choice

  using Read = std::function<std::optional<std::string>(std::string_view name)>;
  using Remove = std::function<void(std::string_view name)>;

  // The three variables as they stand (absent values stay absent; nothing is
  // trimmed).
  static MachineAuth FromEnvironment(const Read& read);
  // As FromEnvironment, then removes the secret through `remove` so that no
  // child process inherits it. The daemon calls this once at start-up.
  static MachineAuth TakeFromEnvironment(const Read& read, const Remove& remove);

  // The credential when both halves are set (trimmed); none and no problem
  // when neither is; none and the sentence naming the missing half when one
  // is.
  std::pair<std::optional<MachineCredential>, std::optional<std::string>> TryRead() const;
  // The token endpoint to use, trimmed: the override whenever it is present
  // (even empty), else the advertised URL when not blank, else the default.
  std::string TokenUrlFor(const std::optional<std::string>& advertised) const;
  // TokenUrlFor, when it may receive a machine secret (https, or http on a
  // loopback host); else none and the problem sentence.
  std::pair<std::optional<std::string>, std::optional<std::string>> TryResolveTokenUrl(
      const std::optional<std::string>& advertised) const;
  // "unset" for none, empty or white space only; else "set".
  static std::string_view Presence(const std::optional<std::string>& value);
  // "MachineAuth { ClientId = set, ClientSecret = unset, TokenUrlOverride = unset }":
  // never a value.
  std::string ToString() const;

  bool operator==(const MachineAuth&) const = default;
};

// Prints ToString(), so that the secret cannot reach a log through this type.
std::ostream& operator<<(std::ostream& out, const MachineAuth& auth);

}  // namespace drav

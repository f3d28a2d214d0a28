#pragma once

// The machine credential the daemon may authenticate with instead of a
// person's token: a client id and secret for the token endpoint.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct MachineAuth {
  std::optional<std::string> client_id;      // DRAV_CLIENT_ID
  std::optional<std::string> client_secret;  // DRAV_CLIENT_SECRET; never logged
  std::optional<std::string> token_url;      // DRAV_WORKOS_TOKEN_URL

  using Read = std::function<std::optional<std::string>(std::string_view name)>;
  using Remove = std::function<void(std::string_view name)>;

  // The three variables as they stand (absent values stay absent).
  static MachineAuth FromEnvironment(const Read& read);
  // As FromEnvironment, then removes the secret through `remove` so that no
  // child process inherits it. The daemon calls this once at start-up.
  static MachineAuth TakeFromEnvironment(const Read& read, const Remove& remove);

  bool operator==(const MachineAuth&) const = default;
};

}  // namespace drav

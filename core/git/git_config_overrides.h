#pragma once

// Per-run git configuration carried in the environment (GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>), never written into a user's
// repository. The daemon's own inherited entries keep their indices and
// apply first; ours are appended after them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace drav {

struct GitConfigOverride {
  std::string key;
  std::string value;  // may be empty
  bool operator==(const GitConfigOverride&) const = default;
};

// Its own reason, apart from a failed git run: a caller that handles git
// failures does not take a refused override for one.
inline constexpr std::string_view kGitConfigTransportReason = "git_config_transport";
inline constexpr std::string_view kGitConfigTransportPrefix =
    "Refusing to run git with config overrides that may not apply. ";

Error GitConfigTransportError(std::string_view detail);

// The entries GIT_CONFIG_COUNT already announces: 0 when it is absent or
// empty; digits only (leading zeros accepted) up to 2147483647, else refused.
Result<int32_t> InheritedConfigCount(const std::map<std::string, std::string>& env);

// Appends `overrides` after the inherited entries of `env` (a child's
// environment, name to value). No overrides leaves `env` untouched.
Result<void> ApplyConfigOverrides(std::map<std::string, std::string>& env,
                                  const std::vector<GitConfigOverride>& overrides);

// Checks the NUL-separated listing of `git config --list -z`: every override
// must appear as one whole "key\nvalue" entry.
Result<void> RequireProbeApplied(std::string_view listing, const std::vector<GitConfigOverride>& overrides);

}  // namespace drav

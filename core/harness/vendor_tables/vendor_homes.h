#pragma once

// The home variables of the vendors whose accounts the daemon chooses
// (Claude Code's "CLAUDE_CONFIG_DIR", Codex's "CODEX_HOME"), each at its
// account's directory.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/vendor_facts.h"
#include "core/harness/vendor_process.h"

namespace drav {

// Where the daemon starts a hosted agent: points the vendor's home variable
// in `environment` at the account's directory, or removes it for the
// default directory and answers its name, which the caller also removes
// from the environment the child inherits from the daemon. An unknown
// vendor id changes nothing.
struct VendorHomeEnv {
  // None for a vendor without accounts; the directory as given otherwise.
  static std::optional<VendorHomeVariable::Planned> Plan(HarnessId vendor, const std::string& directory,
                                                         const std::string& home);
  static std::vector<std::string> Apply(std::map<std::string, std::string>& environment, std::string_view vendor_id,
                                        const std::string& directory, const std::string& home);
};

}  // namespace drav

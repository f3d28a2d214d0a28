#pragma once

// Reads the model catalog that "opencode models" prints: one provider/model
// identifier a line. The child runs with OpenCode's project configuration
// switched off and with the user's configuration variables made absolute,
// since it runs in the probe directory rather than the daemon's.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/shared.h"
#include "core/harness/opencode/opencode_paths.h"
#include "daemon/headless/cli_model_list.h"
#include "daemon/vendors/probing/cli_version_reader.h"

namespace drav {

class OpenCodeModelList final : public ICliModelList {
 public:
  OpenCodeModelList(OpenCodePaths paths, Shared<const IEnvironmentLookup> environment,
                    Shared<const ICliVersionReader> version);

  std::string ConfigDir() const override { return paths_.ConfigDir(); }
  // The user's configuration files (made absolute), then <DataDir>/auth.json.
  std::vector<std::string> FingerprintPaths() const override;
  // "models" for OpenCode 1.x and older; "models", "--standalone" for any
  // later version and whenever the version cannot be told.
  std::vector<std::string> ArgumentsFor(const std::string& program_path) const override;
  // Sets OPENCODE_PURE and OPENCODE_DISABLE_PROJECT_CONFIG to "1" and makes
  // a non-blank OPENCODE_CONFIG and OPENCODE_CONFIG_DIR absolute.
  Result<void> PrepareEnvironment(std::map<std::string, std::string>& environment,
                                  const std::string& probe_directory) const override;
  // The distinct provider/model lines in order; none when there are none.
  std::optional<std::vector<VendorModelOption>> Parse(std::string_view text) const override;

  // `path` against the daemon's working directory; unchanged when it cannot
  // be made absolute.
  static std::string Absolute(std::string_view path);

 private:
  OpenCodePaths paths_;
  Shared<const IEnvironmentLookup> environment_;
  Shared<const ICliVersionReader> version_;
};

}  // namespace drav

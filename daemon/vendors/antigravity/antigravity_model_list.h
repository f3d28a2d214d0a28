#pragma once

// Reads what `agy models` prints: one model a line, an identifier, then a
// run of tabs or of two or more spaces, then its label. The listing runs
// under a private home in its probe directory, without the user's
// GEMINI_CLI_HOME or AGY_ADC_AUTH.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/log.h"
#include "daemon/headless/cli_model_list.h"

namespace drav {

class AntigravityModelList final : public ICliModelList {
 public:
  // `home` is the user's home directory.
  AntigravityModelList(std::string home, Logger logger) : home_(std::move(home)), logger_(std::move(logger)) {}

  std::string ConfigDir() const override { return home_; }
  // Entries in order, repeats dropped (the first label kept); none when no
  // line gives one.
  std::optional<std::vector<VendorModelOption>> Parse(std::string_view text) const override;
  // Creates <probe>/home with its launch directories, links the login
  // keychain into it, points HOME and TMPDIR there and drops the XDG
  // directories, GEMINI_CLI_HOME and AGY_ADC_AUTH. Fails when the home's
  // directories cannot be made.
  Result<void> PrepareEnvironment(std::map<std::string, std::string>& environment,
                                  const std::string& probe_directory) const override;

 private:
  const std::string home_;
  const Logger logger_;
};

}  // namespace drav

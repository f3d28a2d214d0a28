#pragma once

// The checks between taking the lock and composing the host: the state
// directory made owner-only, the expected server and the consent seed handed
// over by the command-line tool. A failed check is a refusal: a boot-refusal
// marker for the launching tool, one line on standard error, exit code 0.

#include <functional>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/store/daemon_store.h"

namespace drav {

inline constexpr int kBootRefusalExit = 0;

// What seeding the launch-consent default answered: a refusal code
// ("consent_seed_invalid", "consent_seed_unwritable") or none to go on.
// May throw; a throw refuses with "consent_seed_unwritable".
using ConsentSeeder =
    std::function<std::optional<std::string>(const std::string& state_directory, const std::string& directive)>;

struct BootCheckInputs {
  DaemonStore store;
  std::string name;
  std::string server_url;
  std::optional<std::string> expect_server_url;
  std::optional<std::string> consent_seed_default;
  std::string instance_id;
  std::optional<std::string> boot_attempt;
};

// Makes `path` exist owner-only; on failure writes the warning line and
// returns normally.
void PrepareStateDirectory(const std::string& path);

// None when the daemon may go on (a stale refusal marker is deleted), else
// the refusal code, after writing the marker and the refusal line.
std::optional<std::string> RunBootChecks(const BootCheckInputs& inputs, const ConsentSeeder& seed,
                                         const Clock& clock);

}  // namespace drav

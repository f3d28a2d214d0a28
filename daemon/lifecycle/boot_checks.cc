#include "daemon/lifecycle/boot_checks.h"

#include <exception>

#include "core/http/server_identity.h"
#include "core/store/boot_refusal_marker.h"
#include "core/fs/owner_only.h"
#include "core/logging/stderr_lines.h"

namespace drav {
namespace {

constexpr const char* kServerExpectationMismatch = "server_expectation_mismatch";
constexpr const char* kConsentSeedUnwritable = "consent_seed_unwritable";

std::optional<std::string> FindRefusal(const BootCheckInputs& inputs, const ConsentSeeder& seed) {
  if (inputs.expect_server_url &&
      (inputs.expect_server_url->empty() ||
       !ServerIdentity::Matches(*inputs.expect_server_url, inputs.server_url))) {
    return kServerExpectationMismatch;
  }
  if (inputs.consent_seed_default) {
    try {
      return seed(inputs.store.StateDirectory(inputs.name), *inputs.consent_seed_default);
    } catch (...) {
      return kConsentSeedUnwritable;
    }
  }
  return std::nullopt;
}

}  // namespace

void PrepareStateDirectory(const std::string& path) {
  auto made = OwnerOnlyDirectory::Ensure(path);
  if (made) return;
  WriteStderrLine("drav-daemon: warning: could not make the state directory " + path + " owner-only (FileError: " +
                  made.error().message + "); its contents keep the access its location grants.");
}

std::optional<std::string> RunBootChecks(const BootCheckInputs& inputs, const ConsentSeeder& seed,
                                         const Clock& clock) {
  auto refusal = FindRefusal(inputs, seed);
  if (!refusal) {
    BootRefusalMarker::TryDelete(inputs.store, inputs.name);
    return std::nullopt;
  }
  BootRefusalMarker::TryWrite(inputs.store, inputs.name, *refusal, inputs.expect_server_url, inputs.server_url,
                              inputs.instance_id, inputs.boot_attempt, clock);
  WriteStderrLine("drav-daemon: refusing to start: " + *refusal);
  return refusal;
}

}  // namespace drav

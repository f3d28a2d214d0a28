/*
 * Picks a daemon name from a fixed order of sources, the first usable one winning. FromProcess
 * gathers the environment's part beforehand, and Resolve then works on its arguments alone,
 * without asking the system.
 */
#include "core/store/daemon_name_resolver.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "core/base/unicode_normalization.h"

namespace drav {
namespace {

std::optional<std::string> EffectiveLoginName() {
  // sysconf gives -1 when there is no fixed limit; the buffer then has 16384 bytes. An entry too
  // large for the buffer makes getpwuid_r fail, which counts as no login name.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

std::optional<std::string> HostName() {
  // Zero-filled and passed one byte short, so the name ends in a NUL even if gethostname cuts it
  // off without one.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

// An empty value counts as unset: DRAV_DAEMON_NAME="" falls through to the profile's name.
bool IsSet(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

DaemonNameEnvironment DaemonNameEnvironment::FromProcess() {
  DaemonNameEnvironment environment;
  if (const char* value = std::getenv("DRAV_DAEMON_NAME")) environment.daemon_name = value;
  environment.login_name = EffectiveLoginName();
  environment.host_name = HostName();
  return environment;
}

Result<std::string> DaemonNameResolver::Resolve(
    std::span<const std::string> arguments, std::string_view profile_daemon_name,
    const DaemonNameEnvironment& environment) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--name") continue;
    // The first "--name" decides, even if a valid one follows. "--name -x" fails with "got '-x'",
    // and a final "--name" with "got <end of args>".
    if (i + 1 < arguments.size() && !arguments[i + 1].empty() && arguments[i + 1][0] != '-') {
      return arguments[i + 1];
    }
    std::string got = i + 1 < arguments.size() ? "'" + arguments[i + 1] + "'" : "<end of args>";
    return Error::Make(ErrorReason::kInvalid, "--name requires a value (got " + got +
                           "). Pass a value (e.g. --name laptop) or omit the flag entirely.");
  }
  if (IsSet(environment.daemon_name)) return *environment.daemon_name;
  if (!profile_daemon_name.empty()) return std::string(profile_daemon_name);
  if (IsSet(environment.login_name)) return ToLowerInvariant(*environment.login_name);
  if (IsSet(environment.host_name)) return ToLowerInvariant(*environment.host_name);
  return std::string("daemon");
}

}  // namespace drav

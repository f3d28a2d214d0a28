#pragma once

// Which provider serves a repository's host: the public hosts by name, any
// other host by asking gh which hosts it is signed in to (a host gh knows is
// a GitHub host, any other a GitLab one). A good answer holds for an hour; a
// failed probe is asked again after 5 minutes and keeps the kind of an
// earlier good answer. One router serves every recorded session of the
// daemon; loop-only.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/ascii_text.h"
#include "recording/housekeeping/command_runner.h"

namespace drav {

enum class GitProviderKind { kGitHub = 0, kGitLab = 1, kUnknown = 2 };

class GitProviderRouter {
 public:
  static constexpr std::string_view kPublicGitHubHost = "github.com";
  static constexpr std::string_view kPublicGitLabHost = "gitlab.com";
  static constexpr std::chrono::hours kDefinitiveFor{1};
  static constexpr std::chrono::minutes kTentativeFor{5};

  struct ProviderEntry {
    GitProviderKind kind = GitProviderKind::kUnknown;
    bool definitive = false;
    std::chrono::system_clock::time_point expires_at{};
    bool operator==(const ProviderEntry&) const = default;
  };

  // The clock outlives the router.
  explicit GitProviderRouter(const Clock& clock) : clock_(clock) {}

  // The public hosts are compared with case and never probed.
  boost::asio::awaitable<GitProviderKind> ResolveAsync(std::string host, std::string cwd,
                                                       std::chrono::milliseconds allowance, CommandRunner& runner);
  // `gh auth status --json hosts`: definitive only when it printed an object
  // whose "hosts" is an object.
  static boost::asio::awaitable<std::pair<GitProviderKind, bool>> ProbeAsync(std::string host, std::string cwd,
                                                                             std::chrono::milliseconds allowance,
                                                                             CommandRunner& runner);

 private:
  struct HostLess {
    bool operator()(std::string_view a, std::string_view b) const { return ToLowerAscii(a) < ToLowerAscii(b); }
  };

  const Clock& clock_;
  std::map<std::string, ProviderEntry, HostLess> entries_;
};

}  // namespace drav

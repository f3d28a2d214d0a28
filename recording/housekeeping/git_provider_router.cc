/*
 * Maps a host to a provider in three steps: the public names, then an unexpired entry in entries_,
 * then a probe through gh. ResolveAsync alone reads and writes entries_, whose keys ignore ASCII
 * case; ProbeAsync only reports a kind and whether it can be relied on.
 */
#include "recording/housekeeping/git_provider_router.h"

#include <optional>

#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<GitProviderKind> GitProviderRouter::ResolveAsync(std::string host, std::string cwd,
                                                                 std::chrono::milliseconds allowance,
                                                                 CommandRunner& runner) {
  // The one case that gives kUnknown: a probe answers kGitHub or kGitLab, and entries hold nothing
  // else.
  if (host.empty()) co_return GitProviderKind::kUnknown;
  if (host == kPublicGitHubHost) co_return GitProviderKind::kGitHub;
  if (host == kPublicGitLabHost) co_return GitProviderKind::kGitLab;
  std::optional<ProviderEntry> found;
  if (auto it = entries_.find(host); it != entries_.end()) {
    // A copy, not a reference: an expired entry is still needed after the probe, and other calls
    // may change the map while this one is suspended.
    found = it->second;
    if (clock_.UtcNow() < found->expires_at) co_return found->kind;
  }
  const auto [kind, definitive] = co_await ProbeAsync(host, std::move(cwd), allowance, runner);
  // Read after the probe, so that the lifetime counts from the answer and not from the question.
  const auto now = clock_.UtcNow();
  if (definitive) {
    entries_[host] = ProviderEntry{kind, true, now + kDefinitiveFor};
    co_return kind;
  }
  // The definitive mark is carried over, so repeated failures keep the earlier kind. With kGitHub
  // stored at 12:00, a probe that fails at 13:00 keeps kGitHub until 13:05. With no earlier good
  // answer the probe's guess is stored for 5 minutes.
  const bool was_definitive = found && found->definitive;
  const GitProviderKind kept = was_definitive ? found->kind : kind;
  entries_[host] = ProviderEntry{kept, was_definitive, now + kTentativeFor};
  co_return kept;
}

asio::awaitable<std::pair<GitProviderKind, bool>> GitProviderRouter::ProbeAsync(std::string host, std::string cwd,
                                                                                std::chrono::milliseconds allowance,
                                                                                CommandRunner& runner) {
  const std::optional<std::string> output =
      co_await runner.RunAsync("gh", {"auth", "status", "--json", "hosts"}, std::move(cwd), allowance);
  if (output) {
    if (Result<json::JsonElement> parsed = json::ParseElement(*output); parsed) {
      if (std::optional<json::JsonElement> hosts = json::MemberOf(*parsed, "hosts");
          hosts && hosts->kind() == json::JsonElement::Kind::kObject) {
        // Being listed is what counts; the value stored under the host is not looked at.
        const bool listed = json::MemberOf(*hosts, host).has_value();
        co_return std::pair{listed ? GitProviderKind::kGitHub : GitProviderKind::kGitLab, true};
      }
    }
  }
  // No output, unreadable JSON and a missing or non-object "hosts" all end here: a guess that the
  // false marks as tentative.
  co_return std::pair{GitProviderKind::kGitLab, false};
}

}  // namespace drav

#include "daemon/acp/hosted_session_repository.h"

#include "core/git/git_repository.h"
#include "core/git/git_url_parser.h"

namespace drav {

std::optional<AcpEventTranslator::RepositoryFacts> HostedSessionRepository::Read(std::string_view cwd,
                                                                                 const Fallback& fallback) {
  if (cwd.empty()) return std::nullopt;
  const std::optional<std::string> common = GitRepository::ResolveCommonDir(cwd);
  if (!common) return std::nullopt;
  const std::optional<std::string> origin = GitRemoteReader::ReadOriginUrlFromConfig(*common + "/config");
  if (const std::optional<RemoteOwnerRepo> parsed = GitUrlParser::ParseRemoteUrl(origin);
      parsed && !parsed->owner.empty() && !parsed->repo.empty()) {
    return AcpEventTranslator::RepositoryFacts{parsed->owner, parsed->repo, origin, GitRepository::CurrentBranch(cwd)};
  }
  if (!fallback) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> named = fallback(cwd);
  if (!named) return std::nullopt;
  return AcpEventTranslator::RepositoryFacts{std::move(named->first), std::move(named->second), std::nullopt,
                                             GitRepository::CurrentBranch(cwd)};
}

}  // namespace drav

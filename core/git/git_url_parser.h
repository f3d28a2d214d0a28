#pragma once

// Owner and repository name from a git remote URL (scp-like SSH for the user
// git, ssh:// and http(s)://), and the host-and-path form used to compare
// remotes.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct RemoteOwnerRepo {
  std::string owner;  // every path segment but the last (group/subgroup)
  std::string repo;   // the last segment without ".git"
  bool operator==(const RemoteOwnerRepo&) const = default;
};

class GitUrlParser {
 public:
  static std::optional<RemoteOwnerRepo> ParseRemoteUrl(std::optional<std::string_view> url);

  // "host/path" with user, password, port and a final ".git" dropped; none
  // for a blank or unrecognised URL.
  static std::optional<std::string> NormalizeRemoteUrl(std::optional<std::string_view> url);
  // The path after the host of a normalised remote; none when there is none.
  static std::optional<std::string> PathAfterHost(std::optional<std::string_view> normalized);
  // Removes a final ".git" (any case) from a text of 4 or more characters.
  static std::string StripGitSuffix(std::string_view path);
};

}  // namespace drav

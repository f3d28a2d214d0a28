/*
 * Matches a remote URL against three fixed patterns, scp-like, ssh and http(s), and takes the
 * answer from the first that fits. One pattern table splits owner from repository, the other
 * splits host from path. Both are built on first use and then shared. Text that fits no pattern
 * gives none, not an error. PathAfterHost expects the output of NormalizeRemoteUrl.
 */
#include "core/git/git_url_parser.h"

#include <array>

#include "core/base/ascii_text.h"
#include "core/base/text_pattern.h"

namespace drav {
namespace {

// Case-sensitive; the owner group is greedy so nested groups stay in it.
// The ssh:// and http(s):// forms are not anchored at the start.
const std::array<const TextPattern*, 3>& OwnerRepoPatterns() {
  // The lazy repo group leaves a final ".git" to the optional suffix: "git@h:a/b/c.git" gives
  // owner "a/b" and repo "c".
  static const TextPattern ssh(R"(^git@[\w.-]+:(?<owner>.+)/(?<repo>[^/]+?)(?:\.git)?$)");
  static const TextPattern ssh_proto(R"(ssh://(?:[^@/]+@)?[^/]+/(?<owner>.+)/(?<repo>[^/]+?)(?:\.git)?$)");
  static const TextPattern https(R"(https?://[^/]+/(?<owner>.+)/(?<repo>[^/]+?)(?:\.git)?$)");
  static const std::array<const TextPattern*, 3> all{&ssh, &ssh_proto, &https};
  return all;
}

const std::array<const TextPattern*, 3>& HostPathPatterns() {
  static const TextPattern ssh(R"(^git@(?<host>[\w.-]+):(?<path>.+)$)");
  static const TextPattern ssh_proto(R"(^ssh://(?:[^@]+@)?(?<host>[\w.-]+)(?::\d+)?/(?<path>.+)$)");
  static const TextPattern https(R"(^https?://(?:[^@]+@)?(?<host>[\w.-]+)(?::\d+)?/(?<path>.+)$)");
  static const std::array<const TextPattern*, 3> all{&ssh, &ssh_proto, &https};
  return all;
}

}  // namespace

std::optional<RemoteOwnerRepo> GitUrlParser::ParseRemoteUrl(std::optional<std::string_view> url) {
  if (!url) return std::nullopt;
  for (const TextPattern* pattern : OwnerRepoPatterns()) {
    auto match = pattern->Find(*url);
    if (!match) continue;
    // Both groups are mandatory in each of the three patterns, so a match has them and can be
    // dereferenced.
    return RemoteOwnerRepo{*match->Group(*url, pattern->GroupNumber("owner")),
                           *match->Group(*url, pattern->GroupNumber("repo"))};
  }
  return std::nullopt;
}

std::optional<std::string> GitUrlParser::NormalizeRemoteUrl(std::optional<std::string_view> url) {
  if (!url || TrimAscii(*url).empty()) return std::nullopt;
  for (const TextPattern* pattern : HostPathPatterns()) {
    auto match = pattern->Find(*url);
    if (!match) continue;
    // The path group still holds any ".git", which is dropped here in any case, whereas the owner
    // patterns drop only the lowercase form.
    return *match->Group(*url, pattern->GroupNumber("host")) + "/" +
           StripGitSuffix(*match->Group(*url, pattern->GroupNumber("path")));
  }
  return std::nullopt;
}

std::optional<std::string> GitUrlParser::PathAfterHost(std::optional<std::string_view> normalized) {
  if (!normalized) return std::nullopt;
  size_t slash = normalized->find('/');
  // Host and path must both be non-empty: "h/a/b" gives "a/b", while "h", "h/" and "/a" give none.
  if (slash == std::string_view::npos || slash < 1 || slash + 1 == normalized->size()) return std::nullopt;
  return std::string(normalized->substr(slash + 1));
}

std::string GitUrlParser::StripGitSuffix(std::string_view path) {
  if (path.size() >= 4 && EndsWithIgnoreAsciiCase(path, ".git")) path.remove_suffix(4);
  return std::string(path);
}

}  // namespace drav

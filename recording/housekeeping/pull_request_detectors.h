#pragma once

// The open pull request (GitHub, through gh) or merge request (GitLab,
// through glab) of a branch, and the upstream branch a local branch tracks.
// Every value from outside passes PlainRegex before it becomes an argument;
// every failure (a program missing or failing, a time-out, unusable output,
// a refused value) is none. Nothing is thrown or logged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.h"
#include "recording/housekeeping/command_runner.h"
#include "recording/housekeeping/time_allowance.h"

namespace drav {

struct PrInfo {
  // The pull-request number, or the merge request's iid.
  int32_t number = 0;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> head_ref;
  // Only DescribeAsync asks for it.
  std::optional<json::DateTimeOffset> created_at;
  bool operator==(const PrInfo&) const = default;
};

class GitHubPrDetector {
 public:
  static constexpr std::string_view kFields = "number,title,url,headRefName";
  static constexpr int kHistoryDepth = 100;

  // The request of the directory's current branch, as gh sees it.
  static boost::asio::awaitable<std::optional<PrInfo>> DetectAsync(std::string cwd, std::chrono::milliseconds allowance,
                                                                   CommandRunner& runner);
  // The request whose head is `branch` of host/owner/name itself (never a
  // fork's); a branch of digits only is never passed (gh reads a number).
  static boost::asio::awaitable<std::optional<PrInfo>> DetectForBranchAsync(
      std::optional<std::string> host, std::optional<std::string> owner, std::optional<std::string> name,
      std::optional<std::string> branch, std::string cwd, std::chrono::milliseconds allowance, CommandRunner& runner);
  // The request whose head is the newest local commit that no remote's
  // default branch holds; none when two requests share that head.
  static boost::asio::awaitable<std::optional<PrInfo>> DetectForHistoryAsync(std::string host, std::string owner,
                                                                             std::string name, std::string cwd,
                                                                             const TimeAllowance& remaining,
                                                                             CommandRunner& runner);
  // The request `reference` names, with its creation time; none unless its
  // number is `number`.
  static boost::asio::awaitable<std::optional<PrInfo>> DescribeAsync(std::optional<std::string> reference,
                                                                     int32_t number, std::string cwd,
                                                                     std::chrono::milliseconds allowance,
                                                                     CommandRunner& runner);

  // The request and the object it was read from.
  static std::optional<std::pair<PrInfo, json::JsonElement>> Parse(std::optional<std::string_view> text);
  // "number" is required; a member of the wrong JSON type fails the read.
  static std::optional<PrInfo> ParseObject(const json::JsonElement& object);
};

class GitLabPrDetector {
 public:
  // The branch's open merge request updated last (the first of equals).
  static boost::asio::awaitable<std::optional<PrInfo>> DetectAsync(std::string host, std::string owner,
                                                                   std::string name, std::optional<std::string> branch,
                                                                   std::string cwd, std::chrono::milliseconds allowance,
                                                                   CommandRunner& runner);
  static std::optional<json::DateTimeOffset> ParseTimestamp(std::optional<std::string_view> text);
};

class TrackedBranch {
 public:
  // The upstream branch of another name that `branch` tracks on a remote of
  // host/owner/name; none for a branch that tracks the remote's default
  // branch or a remote whose HEAD is unknown.
  static boost::asio::awaitable<std::optional<std::string>> ResolveAsync(std::optional<std::string> branch,
                                                                         std::string host,
                                                                         std::string owner, std::string name,
                                                                         std::string cwd,
                                                                         const TimeAllowance& remaining,
                                                                         CommandRunner& runner);
  // The URL's host, owner and name equal these, ignoring case.
  static bool PointsAt(std::optional<std::string_view> url, std::string_view host, std::string_view owner,
                       std::string_view name);
};

}  // namespace drav

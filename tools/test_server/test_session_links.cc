/*
 * Answers four kinds of side-work request from one dispatcher, which splits the target at its
 * query and compares the path with each route in turn. A matching route checks the method first,
 * so a request refused with 405 is neither recorded nor takes a scripted status. Accepted requests
 * are appended to their route's list under the mutex. The getters return copies of those lists.
 */
#include "tools/test_server/test_session_links.h"

#include <algorithm>

#include "core/base/sha256_hex.h"

namespace drav::test_server {

namespace {

constexpr std::string_view kSessionsPrefix = "/api/sessions/";
constexpr std::string_view kLinksSuffix = "/pull-requests";

std::string LinkPath(std::string_view session_id) {
  return std::string(kSessionsPrefix) + std::string(session_id) + std::string(kLinksSuffix);
}

// The value of `name` in a query, as sent.
std::string QueryValueOf(std::string_view query, std::string_view name) {
  size_t at = 0;
  while (at <= query.size()) {
    // Without a further '&' the pair runs to the end, and `at` then passes the size and ends the
    // loop. For "name" in "owner=a&name=b" the first pair ends at 7, the second starts at 8 and
    // gives "b".
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, end - at);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return "";
}

// Takes from the caller's queue, so the caller must hold the mutex. With {500} queued the first
// call gives 500 and later ones 200.
int NextStatus(std::deque<int>& statuses) {
  if (statuses.empty()) return 200;
  const int status = statuses.front();
  statuses.pop_front();
  return status;
}

}  // namespace

std::string RepoHashOf(std::string_view owner, std::string_view name) {
  // The slash keeps the two parts apart, so "a" with "bc" and "ab" with "c" hash different text;
  // the first 16 hex digits are kept.
  return Sha256Hex(std::string(owner) + "/" + std::string(name)).substr(0, 16);
}

void TestSessionLinks::ScriptInstructionStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  instruction_statuses_.assign(statuses.begin(), statuses.end());
}

std::vector<std::string> TestSessionLinks::InstructionUploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::string> TestSessionLinks::RepositoryLookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

void TestSessionLinks::ScriptLinkStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  // Replaces whatever an earlier script had left over.
  link_statuses_.assign(statuses.begin(), statuses.end());
}

void TestSessionLinks::SetRecordsHarnessTitles(bool records) {
  std::lock_guard lock(mutex_);
  records_titles_ = records;
}

std::vector<std::string> TestSessionLinks::Links(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> bodies;
  for (const SideWorkRequest& request : links_) {
    if (request.path == LinkPath(session_id)) bodies.push_back(request.body);
  }
  return bodies;
}

std::vector<SideWorkRequest> TestSessionLinks::HarnessTitles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

std::optional<SideWorkReply> TestSessionLinks::Answer(std::string_view method, std::string_view target,
                                                      std::string_view body) {
  const size_t query_start = std::min(target.find('?'), target.size());
  const std::string_view path = target.substr(0, query_start);
  if (path == kRepositoryResolvePath) {
    if (method != "GET") return SideWorkReply{405, ""};
    // Without a '?' `query_start` is already the size, and substr would throw one past it; the
    // clamp gives an empty query instead.
    const std::string_view query = target.substr(std::min(query_start + 1, target.size()));
    std::lock_guard lock(mutex_);
    lookups_.emplace_back(target);
    return SideWorkReply{200, R"({"repo_hash":")" +
                                  RepoHashOf(QueryValueOf(query, "owner"), QueryValueOf(query, "name")) + R"("})"};
  }
  if (path == kRepoInstructionsPath) {
    if (method != "POST") return SideWorkReply{405, ""};
    std::lock_guard lock(mutex_);
    uploads_.emplace_back(body);
    const int status = NextStatus(instruction_statuses_);
    return SideWorkReply{status, status == 200 ? R"({"status":"stored"})" : ""};
  }
  // The size check demands a non-empty id and keeps prefix and suffix from sharing a slash: both
  // are 14 characters, so the 27 of "/api/sessions/pull-requests" do not match.
  const bool link = path.starts_with(kSessionsPrefix) && path.ends_with(kLinksSuffix) &&
                    path.size() > kSessionsPrefix.size() + kLinksSuffix.size();
  if (!link && path != kHarnessTitlePath) return std::nullopt;
  if (method != "POST") return SideWorkReply{405, ""};
  std::lock_guard lock(mutex_);
  if (link) {
    links_.push_back(SideWorkRequest{std::string(path), std::string(body)});
    const int status = NextStatus(link_statuses_);
    return SideWorkReply{status, status == 200 ? R"({"linked":true})" : ""};
  }
  titles_.push_back(SideWorkRequest{std::string(path), std::string(body)});
  // Both answers are 404, so only the body tells a missing route from one that does not know the
  // session.
  if (!records_titles_) return SideWorkReply{404, ""};
  return SideWorkReply{404, R"({"error":"session_not_found"})"};
}

}  // namespace drav::test_server

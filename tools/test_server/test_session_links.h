#pragma once

// The recorder side work's routes of the loopback test server: pull-request
// links (POST /api/sessions/<id>/pull-requests), harness titles (POST
// /hooks/harness-title, whose empty probe is answered 404
// "session_not_found" while the server records harness titles), repository
// lookups (GET /api/repositories/resolve?owner=…&name=…, answered with the
// hash RepoHashOf gives) and instruction uploads (POST
// /api/repos/instructions, answered {"status":"stored"}). Each post is
// recorded with its body; a test may script the statuses of the link and
// upload posts. Members may be called from any thread.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav::test_server {

inline constexpr std::string_view kHarnessTitlePath = "/hooks/harness-title";
inline constexpr std::string_view kRepositoryResolvePath = "/api/repositories/resolve";
inline constexpr std::string_view kRepoInstructionsPath = "/api/repos/instructions";

// The hash the lookup answers for a repository.
std::string RepoHashOf(std::string_view owner, std::string_view name);

struct SideWorkRequest {
  std::string path;
  std::string body;
};

struct SideWorkReply {
  int status = 200;
  std::string body;
};

class TestSessionLinks {
 public:
  // The next link posts get these statuses, in order; then 200.
  void ScriptLinkStatuses(std::vector<int> statuses);
  // The next instruction uploads get these statuses, in order; then 200.
  void ScriptInstructionStatuses(std::vector<int> statuses);
  // False: the harness-title route is missing (404 without a code).
  void SetRecordsHarnessTitles(bool records);

  // Link posts of `session_id`, their bodies in order of arrival.
  std::vector<std::string> Links(std::string_view session_id) const;
  std::vector<SideWorkRequest> HarnessTitles() const;
  // Instruction upload bodies in order of arrival.
  std::vector<std::string> InstructionUploads() const;
  // The targets of repository lookups, with their queries.
  std::vector<std::string> RepositoryLookups() const;

  // The answer to a request for `target` (a path and its query); none when
  // it is not one of these.
  std::optional<SideWorkReply> Answer(std::string_view method, std::string_view target, std::string_view body);

 private:
  mutable std::mutex mutex_;
  std::deque<int> link_statuses_;
  std::deque<int> instruction_statuses_;
  bool records_titles_ = true;
  std::vector<SideWorkRequest> links_;
  std::vector<SideWorkRequest> titles_;
  std::vector<std::string> uploads_;
  std::vector<std::string> lookups_;
};

}  // namespace drav::test_server

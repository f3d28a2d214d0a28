/*
 * Matches a request against one fixed path, records each POST to it and returns a copy of the
 * current answer, which stays in force until Script replaces it; the delay is only handed on to
 * the caller.
 */
#include "tools/test_server/test_scripted_post.h"

namespace drav::test_server {

void TestScriptedPost::Script(ScriptedPostAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<ScriptedPostRequest> TestScriptedPost::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<ScriptedPostAnswer> TestScriptedPost::Answer(std::string_view method, std::string_view path,
                                                           std::string_view content_type,
                                                           std::string_view authorization, std::string body) {
  if (path != path_) return std::nullopt;
  // Refused before the lock, so it is not among Requests(); `path_` is const and needs no lock.
  if (method != "POST") return ScriptedPostAnswer{405, "", {}};
  std::lock_guard lock(mutex_);
  requests_.push_back({std::move(body), std::string(content_type), std::string(authorization), answer_.status});
  return answer_;
}

}  // namespace drav::test_server

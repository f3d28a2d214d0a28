/*
 * Records each request under the known prefixes and picks its answer by a key of method, space and
 * path. A script for the exact key goes first, then the prefix scripts in the order they were
 * added. Without an answer the request gets 404, but it is recorded all the same.
 */
#include "tools/test_server/test_takeover_routes.h"

#include <utility>

namespace drav::test_server {

std::string TakeoverRequest::Header(std::string_view lower_case_name) const {
  auto found = headers.find(std::string(lower_case_name));
  return found == headers.end() ? std::string() : found->second;
}

bool TestTakeoverRoutes::IsRoute(std::string_view path) {
  for (std::string_view prefix : {"/api/sessions/", "/api/work-items/", "/api/plans/", "/api/loose-ends/"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

void TestTakeoverRoutes::Script(std::string method, std::string path, std::vector<TakeoverAnswer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier script for the same key; an empty list makes the key answer 404, even
  // where a prefix script would match.
  scripts_[method + " " + path] = std::move(answers);
}

std::vector<TakeoverRequest> TestTakeoverRoutes::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<TakeoverAnswer> TestTakeoverRoutes::Answer(std::string_view method, std::string_view path,
                                                         std::map<std::string, std::string> headers,
                                                         std::string body) {
  if (!IsRoute(path)) return std::nullopt;
  std::lock_guard lock(mutex_);
  requests_.push_back({std::string(method), std::string(path), std::move(headers), std::move(body)});
  const std::string key = std::string(method) + " " + std::string(path);
  std::vector<TakeoverAnswer>* answers = nullptr;
  if (auto script = scripts_.find(key); script != scripts_.end()) {
    answers = &script->second;
  } else {
    for (auto& [prefix, scripted] : prefix_scripts_) {
      // Compares plain text, method included: "GET /api/plans/1" also matches "GET /api/plans/12".
      if (key.starts_with(prefix)) {
        answers = &scripted;
        break;
      }
    }
  }
  if (answers == nullptr || answers->empty()) return TakeoverAnswer{404, ""};
  TakeoverAnswer answer = answers->front();
  // The last answer stays and repeats: {A, B} gives A, B, B.
  if (answers->size() > 1) answers->erase(answers->begin());
  return answer;
}

void TestTakeoverRoutes::ScriptUnder(std::string method, std::string prefix, std::vector<TakeoverAnswer> answers) {
  std::lock_guard lock(mutex_);
  // Appended, and the first match wins, so a narrower prefix must be scripted before a wider one
  // that covers it.
  prefix_scripts_.emplace_back(std::move(method) + " " + std::move(prefix), std::move(answers));
}

}  // namespace drav::test_server

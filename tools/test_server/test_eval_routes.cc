/*
 * Replays scripted answers by method and path and records the requests that met a script, with one
 * mutex over scripts, positions and records.
 */
#include "tools/test_server/test_eval_routes.h"

#include <algorithm>

namespace drav::test_server {

// `path` must come without a query, since Answer() cuts it off before the lookup. Scripting a path
// again starts from its first answer; an empty list hands the path back to the other routes.
void TestEvalRoutes::Script(std::string method, std::string path, std::vector<EvalRouteAnswer> answers) {
  std::lock_guard lock(mutex_);
  const std::string key = method + " " + path;
  scripts_[key] = std::move(answers);
  answered_[key] = 0;
}

std::vector<EvalRouteRequest> TestEvalRoutes::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(std::string(method) + " " + std::string(path));
  return found == requests_.end() ? std::vector<EvalRouteRequest>{} : found->second;
}

std::optional<EvalRouteAnswer> TestEvalRoutes::Answer(std::string_view method, std::string_view target,
                                                      std::string body) {
  const std::string key = std::string(method) + " " + std::string(target.substr(0, target.find('?')));
  std::lock_guard lock(mutex_);
  const auto script = scripts_.find(key);
  if (script == scripts_.end() || script->second.empty()) return std::nullopt;
  requests_[key].push_back({std::string(method), std::string(target), std::move(body)});
  size_t& next = answered_[key];
  // With two answers, requests get index 0, 1, 1, and so on.
  const EvalRouteAnswer& answer = script->second[std::min(next, script->second.size() - 1)];
  ++next;
  return answer;
}

}  // namespace drav::test_server

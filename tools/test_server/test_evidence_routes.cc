/*
 * Answers requests below a session's evidence routes from scripts that tests set, and records
 * them. Answer() cuts the target into session id, route and query, stores the request, and then
 * looks up the script by method and route. The session id plays no part in that lookup, so all
 * sessions share a script and its position. One mutex guards the scripts, positions and records.
 */
#include "tools/test_server/test_evidence_routes.h"

#include <algorithm>

namespace drav::test_server {
namespace {

constexpr std::string_view kEvidenceSessionsPrefix = "/api/sessions/";

}  // namespace

void TestEvidenceRoutes::Script(std::string method, std::string route, std::vector<EvidenceAnswer> answers) {
  std::lock_guard lock(mutex_);
  const std::string key = method + " " + route;
  scripts_[key] = std::move(answers);
  // Scripting a route again restarts it at the first new answer.
  answered_[key] = 0;
}

std::vector<EvidenceRequest> TestEvidenceRoutes::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<EvidenceRequest> TestEvidenceRoutes::Requests(std::string_view method, std::string_view route) const {
  std::lock_guard lock(mutex_);
  std::vector<EvidenceRequest> found;
  for (const EvidenceRequest& request : requests_) {
    if (request.method == method && request.route == route) found.push_back(request);
  }
  return found;
}

std::optional<EvidenceAnswer> TestEvidenceRoutes::Answer(std::string_view method, std::string_view target,
                                                         std::string body) {
  if (!target.starts_with(kEvidenceSessionsPrefix)) return std::nullopt;
  const size_t question = target.find('?');
  // Without a '?', `question` is npos and the path is the whole target.
  // "/api/sessions/s1/evidence-scope/holds?x=1" splits into session "s1", route
  // "evidence-scope/holds" and query "x=1".
  const std::string_view path = target.substr(0, question);
  const std::string_view below = path.substr(kEvidenceSessionsPrefix.size());
  const size_t slash = below.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view route = below.substr(slash + 1);
  if (!route.starts_with("evidence-")) return std::nullopt;
  EvidenceRequest request{.method = std::string(method),
                          .target = std::string(target),
                          .session_id = std::string(below.substr(0, slash)),
                          .route = std::string(route),
                          .query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1)),
                          .body = std::move(body)};
  std::lock_guard lock(mutex_);
  // Stored as a copy, since the key below still reads the request, and before the lookup, so that
  // requests answered 404 are recorded too.
  requests_.push_back(request);
  const std::string key = request.method + " " + request.route;
  auto script = scripts_.find(key);
  if (script == scripts_.end() || script->second.empty()) return EvidenceAnswer{404, R"({"code":"not_found"})"};
  size_t& next = answered_[key];
  // The check above rules out an empty list, so size() - 1 can't wrap around.
  const EvidenceAnswer& answer = script->second[std::min(next, script->second.size() - 1)];
  ++next;
  return answer;
}

}  // namespace drav::test_server

/*
 * Turns a request on an agent's events path into a recorded post and the status to answer it with.
 * The agent id is cut from the path first, and a path without one is left to other routes. The
 * status then comes from the script, and the post is stored with it under the mutex that guards
 * script, posts and observer. The observer and the getters work on copies, so a test can inspect
 * posts while requests still arrive.
 */
#include "tools/test_server/test_run_events.h"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace drav::test_server {

namespace {

std::string EventTypeOf(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value record = boost::json::parse(body, ec);
  // The error code overload keeps a malformed body from throwing; such a post is still recorded,
  // with an empty event type.
  if (ec || !record.is_object()) return {};
  const boost::json::value* type = record.as_object().if_contains("event_type");
  return type && type->is_string() ? std::string(type->as_string()) : std::string();
}

// Only the characters an agent id may hold, so a description never carries
// whatever else a client put in the path.
bool PlainId(std::string_view id) {
  for (char c : id) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string RunEventPost::Header(std::string_view lower_case_name) const {
  // The name is looked up as given, with no case folding, so "Authorization" finds nothing where
  // "authorization" does.
  auto found = headers.find(std::string(lower_case_name));
  return found == headers.end() ? std::string() : found->second;
}

void TestRunEvents::ScriptStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  script_ = std::move(statuses);
}

std::string_view TestRunEvents::AgentIdOf(std::string_view path) {
  if (!path.starts_with(kAgentRunsPrefix) || !path.ends_with(kAgentRunEventsSuffix)) return {};
  const std::string_view id =
      path.substr(kAgentRunsPrefix.size(), path.size() - kAgentRunsPrefix.size() - kAgentRunEventsSuffix.size());
  // A slash left in the middle means a deeper path: "/api/agent-runs/a1/events" gives "a1",
  // "/api/agent-runs/a/b/events" gives nothing. The result is a view into `path` and lives no
  // longer than it.
  return id.find('/') == std::string_view::npos ? id : std::string_view();
}

std::vector<RunEventPost> TestRunEvents::Posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<RunEventPost> TestRunEvents::PostsOf(std::string_view event_type, std::string_view agent_id) const {
  std::vector<RunEventPost> out;
  // Posts() returns a copy, so moving elements out of it leaves the record whole.
  for (RunEventPost& post : Posts()) {
    if (post.event_type == event_type && (agent_id.empty() || post.agent_id == agent_id))
      out.push_back(std::move(post));
  }
  return out;
}

void TestRunEvents::SetObserver(std::function<void(const RunEventPost&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::optional<int> TestRunEvents::Answer(std::string_view method, std::string_view path,
                                         std::map<std::string, std::string> headers, std::string body) {
  const std::string_view id = AgentIdOf(path);
  if (id.empty()) return std::nullopt;
  RunEventPost post;
  post.method = method;
  post.agent_id = id;
  post.headers = std::move(headers);
  post.event_type = EventTypeOf(body);
  post.body = std::move(body);
  std::function<void(const RunEventPost&)> observer;
  {
    std::lock_guard lock(mutex_);
    // A request with another method is recorded too but takes no scripted status: with {500}
    // scripted, a GET gets 405 and the next POST still gets 500.
    if (method != "POST") {
      post.status = 405;
    } else if (!script_.empty()) {
      post.status = script_.front();
      script_.erase(script_.begin());
    } else {
      post.status = 200;
    }
    posts_.push_back(post);
    observer = observer_;
  }
  // Called on a copy with the mutex released, since an observer that calls Posts() or
  // SetObserver() would otherwise deadlock.
  if (observer) observer(post);
  return post.status;
}

std::string TestRunEvents::Describe(const RunEventPost& post) {
  const std::string id = PlainId(post.agent_id) ? post.agent_id : std::string("<id>");
  const std::string type = PlainId(post.event_type) ? post.event_type : std::string("<event>");
  return post.method + " " + std::string(kAgentRunsPrefix) + id + std::string(kAgentRunEventsSuffix) + " " +
         (type.empty() ? std::string("-") : type) + " -> " + std::to_string(post.status);
}

}  // namespace drav::test_server

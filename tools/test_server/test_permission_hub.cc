/*
 * Answers each RequestPermission2 from a queue of ids the test fills and keeps the prompt's first
 * argument for the test to read back. The handler shares ownership of the mutex-guarded state, so
 * the state lives as long as the server keeps the handler.
 */
#include "tools/test_server/test_permission_hub.h"

#include <deque>
#include <mutex>
#include <utility>

#include <boost/json.hpp>

namespace drav::test_server {

struct TestPermissionHub::State {
  mutable std::mutex mutex;
  std::deque<std::string> ids;
  std::vector<std::string> requests;
  int given = 0;
};

TestPermissionHub::TestPermissionHub(TestHubServer& server) : server_(server), state_(std::make_shared<State>()) {
  server.AnswerInvocations("RequestPermission2",
                           [state = state_](const signalr::HubMessage& message) -> std::optional<InvocationAnswer> {
                             std::lock_guard lock(state->mutex);
                             state->requests.push_back(message.arguments.empty() ? "" : message.arguments[0]);
                             // The counter advances for scripted ids too: after a script of two
                             // ids, the third prompt gets "perm-3".
                             std::string id = "perm-" + std::to_string(++state->given);
                             if (!state->ids.empty()) {
                               id = std::move(state->ids.front());
                               state->ids.pop_front();
                             }
                             return InvocationAnswer{.result = boost::json::serialize(boost::json::value(id))};
                           });
}

void TestPermissionHub::ScriptRequestIds(std::vector<std::string> ids) {
  std::lock_guard lock(state_->mutex);
  state_->ids.assign(ids.begin(), ids.end());
}

void TestPermissionHub::Resolve(const std::string& request_id, const std::string& decision) {
  // `decision` is spliced in as raw JSON, while the request id is serialised so that quotes in it
  // stay escaped.
  server_.InvokeClient("PermissionResolved", {R"({"request_id":)" + boost::json::serialize(boost::json::value(request_id)) +
                                                  R"(,"decision":)" + decision + "}"});
}

std::vector<std::string> TestPermissionHub::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace drav::test_server

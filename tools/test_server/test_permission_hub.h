#pragma once

// The server's side of the hooks' permission prompts on the loopback test
// server: RequestPermission2 is given a scripted request id (after the
// script, "perm-<n>"), and a test answers a prompt with PermissionResolved.
// The daemon's answers (RespondToPermission, RespondToPermission2) are
// recorded with every other message.

#include <memory>
#include <string>
#include <vector>

#include "tools/test_server/test_hub_server.h"

namespace drav::test_server {

class TestPermissionHub {
 public:
  // Answers RequestPermission2 on `server`, which must outlive this
  // object's use.
  explicit TestPermissionHub(TestHubServer& server);

  // The request ids of the next prompts, in turn.
  void ScriptRequestIds(std::vector<std::string> ids);
  // The server's decision for `request_id`; `decision` is the raw JSON of a
  // PermissionDecision.
  void Resolve(const std::string& request_id, const std::string& decision);
  // The first argument of each RequestPermission2 received (raw JSON).
  std::vector<std::string> Requests() const;

  struct State;

 private:
  TestHubServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace drav::test_server

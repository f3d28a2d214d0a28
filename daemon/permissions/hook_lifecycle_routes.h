#pragma once

// The hooks' lifecycle notifications: input waits, session starts, settled
// tool calls and subagents. Each body is checked, attributed to a hosted
// agent and handed to the hooks' receiver; a well-formed notification is
// answered 204 whether or not an agent was found.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "daemon/permissions/permission_hooks.h"

namespace drav {

// The bridge's hook routes, in the order their path suffixes are tested.
enum class HookRoute { kInputWait, kSessionStart, kToolSettled, kSubagent, kPermissionRequest };

struct HookPath {
  HookRoute route = HookRoute::kInputWait;
  std::string vendor;  // the text between the token and the route; may be anything
  bool operator==(const HookPath&) const = default;
};

// `rest` is the decoded path after "/<token>/". None when it ends in no
// hook route.
std::optional<HookPath> ParseHookPath(std::string_view rest);

class HookLifecycleRoutes {
 public:
  static constexpr size_t kMaxScopeBytes = 128;
  static constexpr size_t kMaxToolNameBytes = 512;
  static constexpr size_t kMaxToolInputBytes = 65536;
  static constexpr std::chrono::seconds kSessionStartWindow{2};
  static constexpr std::chrono::milliseconds kSessionStartRetry{50};

  // `hooks` and `clock` must outlive the routes.
  HookLifecycleRoutes(IPermissionHooks& hooks, const Clock& clock) : hooks_(hooks), clock_(clock) {}

  // Whether the route takes requests under a reviewer's token, and from the
  // vendor.
  static bool AcceptsReviewerToken(HookRoute route) { return route == HookRoute::kInputWait; }
  static bool AcceptsVendor(HookRoute route, std::string_view vendor);

  // The status of the answer (204 or 400) to `body`, a lifecycle route's
  // request whose token and vendor were accepted; under an agent's token
  // `token_agent` names that agent.
  boost::asio::awaitable<int> HandleAsync(HookRoute route, std::string_view body,
                                          std::optional<std::string> token_agent, CancelToken cancel);

 private:
  IPermissionHooks& hooks_;
  const Clock& clock_;
};

}  // namespace drav

#pragma once

// What an agent's tool-call announcements said, so that a later permission
// request for the same call that leaves out its title, kind or input can be
// completed before anyone sees it. One table per runtime, bounded: the
// oldest announced call goes first.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/contracts/acp_records.h"
#include "core/json/values.h"

namespace drav {

class AcpAnnouncedToolCalls {
 public:
  static constexpr size_t kCapacity = 256;

  // `update` is the `update` object of a "session/update" notification; only
  // "tool_call" and "tool_call_update" with a non-empty id are kept. A later
  // value replaces an earlier one; JSON null never erases one.
  void Observe(const json::JsonElement& update);

  // A permission request whose tool call lacks a remembered member gains it;
  // a member present as JSON null counts as given. Any other request comes
  // back unchanged.
  AcpRequest Complete(const AcpRequest& request) const;

  size_t SizeForTesting() const;

 private:
  // Field name to the compact JSON text of its value, in the fields' order.
  using Fields = std::vector<std::pair<std::string, json::JsonElement>>;

  mutable std::mutex mutex_;
  std::map<std::string, Fields> calls_;
  std::deque<std::string> order_;
};

}  // namespace drav

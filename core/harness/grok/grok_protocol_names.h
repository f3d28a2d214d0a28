#pragma once

// The names the Grok CLI gives its own protocol extensions, as its
// documentation spells them. The transcript readers and the Grok harness
// take them from here, so a release that renames one is one edit.

#include <array>
#include <string_view>

namespace drav {

struct GrokProtocolNames {
  // The vendor-namespaced session notification. The CLI stores it in
  // updates.jsonl with the leading underscore of an ACP extension; some
  // releases write it without one. Both are read.
  static constexpr std::array<std::string_view, 2> kSessionUpdateMethods = {"_x.ai/session/update",
                                                                            "x.ai/session/update"};
  // The vendor-namespaced ask-user request the CLI sends to its client.
  static constexpr std::string_view kAskUserMethod = "_x.ai/ask_user_question";
  // The key under a tool call's `_meta` holding the CLI's own tool
  // description (`name`, `kind`).
  static constexpr std::string_view kToolMetaKey = "x.ai/tool";

  static constexpr bool IsSessionUpdateMethod(std::string_view method) {
    for (std::string_view name : kSessionUpdateMethods) {
      if (method == name) return true;
    }
    return false;
  }
};

}  // namespace drav

#pragma once

// The failure of a request that the `codex app-server` child answered with a
// JSON-RPC error object. Its code travels in Error::system (in a category of
// its own), so that callers can branch on it (-32600 for a steer that missed
// its turn, -32001 for an overloaded server) without parsing the message.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/contracts/acp_records.h"

namespace drav {

enum class CodexRpcReason {
  kCodexRpcError,
};
constexpr std::string_view ReasonText(CodexRpcReason reason) {
  switch (reason) {
    case CodexRpcReason::kCodexRpcError:
      return "codex_rpc_error";
  }
  return {};
}

struct CodexRpcError {
  static constexpr int kInvalidRequest = -32600;
  static constexpr int kServerOverloaded = -32001;

  // "codex_rpc_error" with the child's message (or "Codex app-server request
  // failed with code <code>." when it sent none).
  static Error Make(int code, std::optional<std::string> message);
  static Error From(const AcpError& error) { return Make(error.code, error.message); }
  // The JSON-RPC code of an error built by Make, else none.
  static std::optional<int> CodeOf(const Error& error);
};

}  // namespace drav

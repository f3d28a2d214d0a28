#include "daemon/vendors/codex/codex_rpc_error.h"

#include <system_error>

namespace drav {
namespace {

class CodexRpcCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "codex-json-rpc"; }
  std::string message(int code) const override { return "JSON-RPC error " + std::to_string(code); }
};

const CodexRpcCategory& Category() {
  static const CodexRpcCategory category;
  return category;
}

}  // namespace

Error CodexRpcError::Make(int code, std::optional<std::string> message) {
  Error error = Error::Make(
      CodexRpcReason::kCodexRpcError,
      message ? std::move(*message) : "Codex app-server request failed with code " + std::to_string(code) + ".");
  error.system = std::error_code(code, Category());
  return error;
}

std::optional<int> CodexRpcError::CodeOf(const Error& error) {
  if (!error.Is(CodexRpcReason::kCodexRpcError) || error.system.category() != Category()) return std::nullopt;
  return error.system.value();
}

}  // namespace drav

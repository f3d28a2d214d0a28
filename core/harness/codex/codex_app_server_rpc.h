#pragma once

// The JSON-RPC line client of short-lived `codex app-server` children that
// answer one probe (the signed-in account, its rate limits, the trust of our
// hooks). One request at a time: a request is sent, then lines are read
// until its response; requests the server sends meanwhile are refused and
// notifications skipped. The hosted agents' long-lived connection is another
// component.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/json/values.h"
#include "core/process/managed_child_process.h"
#include "core/process/process_spawn.h"

namespace drav {

namespace json {
class Writer;
}

enum class CodexRpcCallReason {
  // The server answered a request with an error object.
  kCallFailed,
};
constexpr std::string_view ReasonText(CodexRpcCallReason reason) {
  switch (reason) {
    case CodexRpcCallReason::kCallFailed:
      return "call_failed";
  }
  return {};
}

class CodexAppServerRpc {
 public:
  // Writes members onto the object being built (it may write none).
  using MemberWriter = std::function<void(json::Writer&)>;

  static constexpr int64_t kMethodNotFound = -32601;
  static constexpr size_t kPreviewLength = 200;
  static constexpr std::string_view kClosedOutput = "codex app-server closed its output";

  // `child` must outlive this object; `cancel` (the probe's deadline linked
  // with its caller's cancellation) is observed by every read and write.
  CodexAppServerRpc(ManagedChildProcess& child, CancelToken cancel);

  // The "result" of `initialize`, sent with our client name and version.
  boost::asio::awaitable<Result<json::JsonElement>> InitializeAsync();
  // The "result" of the response to this request (undefined when it had
  // none). Fails with "call_failed" for an error object, "io" with
  // kClosedOutput at the end of output, the parser's error for a line that
  // is not JSON, and the write's or the cancellation's error.
  boost::asio::awaitable<Result<json::JsonElement>> RequestAsync(std::string_view method, const MemberWriter& params);
  // Refuses a request of the server: its id echoed as it came, -32601.
  boost::asio::awaitable<Result<void>> RefuseAsync(const json::JsonElement& id, std::string_view method);
  // One message: "jsonrpc": "2.0" and then the members `body` writes.
  boost::asio::awaitable<Result<void>> SendAsync(const MemberWriter& body);

  // Surrounding white space removed, then cut to kPreviewLength characters.
  static std::string Preview(std::string_view text);

 private:
  ManagedChildProcess& child_;
  CancelToken cancel_;
  int64_t last_id_ = 0;
};

struct CodexAppServer {
  // `codex app-server` in the system's temporary directory, with our
  // environment plus DRAV_SKIP=1; for an account, CODEX_HOME names its
  // directory, or is removed when that is the person's own Codex home
  // under `home`, so the probe reaches exactly that account.
  // It runs in `working_directory`.
  static SpawnRequest StartInfo(const std::string& codex_path, const std::optional<std::string>& account_directory,
                                const std::string& home, const std::string& working_directory);
};

}  // namespace drav

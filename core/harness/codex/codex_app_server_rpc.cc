/*
 * Sends JSON-RPC requests to a child process as single lines, reads its lines until the matching
 * answer comes, and builds the spawn request for such a child. InitializeAsync goes through
 * RequestAsync, which writes with SendAsync and turns down whatever the server asks meanwhile with
 * RefuseAsync. Output is read only inside RequestAsync, so two requests must not overlap: one
 * would consume the other's answer. The request counter is the only state that changes between
 * calls.
 */
#include "core/harness/codex/codex_app_server_rpc.h"

#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/brindaval_version.h"
#include "core/base/utf16_length.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/vendor_process.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// A code of -32600 with the message "bad" gives "bad (-32600)"; without a string message it gives
// "error -32600". A code that is not a number leaves its place empty.
Error CallFailed(const json::JsonElement& error) {
  const std::optional<json::JsonElement> code = json::MemberOf(error, "code");
  const std::string code_text =
      code && code->kind() == json::JsonElement::Kind::kNumber ? std::string(code->text()) : std::string();
  if (std::optional<std::string> message = json::StringMemberOf(error, "message")) {
    return Error::Make(CodexRpcCallReason::kCallFailed, CodexAppServerRpc::Preview(*message) + " (" + code_text + ")");
  }
  return Error::Make(CodexRpcCallReason::kCallFailed, "error " + code_text);
}

}  // namespace

CodexAppServerRpc::CodexAppServerRpc(ManagedChildProcess& child, CancelToken cancel)
    : child_(child), cancel_(std::move(cancel)) {}

asio::awaitable<Result<json::JsonElement>> CodexAppServerRpc::InitializeAsync() {
  const MemberWriter params = [](json::Writer& writer) {
    writer.Name("clientInfo");
    writer.BeginObject();
    writer.Name("name");
    writer.String("drav");
    writer.Name("version");
    writer.String(BrindavalVersion::Current());
    writer.EndObject();
  };
  co_return co_await RequestAsync("initialize", params);
}

asio::awaitable<Result<json::JsonElement>> CodexAppServerRpc::RequestAsync(std::string_view method,
                                                                            const MemberWriter& params) {
  // Counting up before the send means even a failed send uses up its id, so a late answer to an
  // earlier request cannot match a later one. The first id is 1.
  const int64_t id = ++last_id_;
  // Captures by reference, which holds because the body is used only while this coroutine awaits
  // SendAsync.
  const MemberWriter body = [&](json::Writer& writer) {
    writer.Name("id");
    writer.Int64(id);
    writer.Name("method");
    writer.String(method);
    writer.Name("params");
    writer.BeginObject();
    // Without a callable the message still carries an empty "params" object.
    if (params) params(writer);
    writer.EndObject();
  };
  if (Result<void> sent = co_await SendAsync(body); !sent) co_return sent.error();

  while (true) {
    Result<std::optional<ChildLine>> line = co_await child_.ReadLineAsync(cancel_);
    if (!line) co_return line.error();
    if (!*line) co_return Error::Make(ErrorReason::kIo, std::string(kClosedOutput));
    // A dropped line ends the request instead of being skipped, since it may have been the awaited
    // answer.
    if ((*line)->dropped) {
      co_return Error::Make(ErrorReason::kTooLarge,
                            "codex app-server wrote a line of " + std::to_string((*line)->length) + " bytes");
    }
    Result<json::JsonElement> root = json::ParseElement((*line)->text, json::VendorInputOptions());
    if (!root) co_return root.error();
    if (root->kind() != json::JsonElement::Kind::kObject) continue;

    // Tested before the id is compared, because the server numbers its own requests: one with id 1
    // would otherwise pass for the answer to our request 1.
    if (std::optional<std::string> server_method = json::StringMemberOf(*root, "method")) {
      // An id means the server waits for a reply; without one it is a notification and needs none.
      if (std::optional<json::JsonElement> request_id = json::MemberOf(*root, "id")) {
        if (Result<void> refused = co_await RefuseAsync(*request_id, *server_method); !refused) {
          co_return refused.error();
        }
      }
      continue;
    }
    const std::optional<json::JsonElement> answered = json::MemberOf(*root, "id");
    if (!answered || answered->kind() != json::JsonElement::Kind::kNumber) continue;
    if (json::WholeNumberOf(*answered) != id) continue;
    // Only an object counts as an error, so "error": null falls through to the result.
    if (std::optional<json::JsonElement> error = json::MemberOf(*root, "error");
        error && error->kind() == json::JsonElement::Kind::kObject) {
      co_return CallFailed(*error);
    }
    co_return json::MemberOf(*root, "result").value_or(json::JsonElement());
  }
}

asio::awaitable<Result<void>> CodexAppServerRpc::RefuseAsync(const json::JsonElement& id, std::string_view method) {
  const std::string message = "Method not found: " + std::string(method);
  const MemberWriter body = [&](json::Writer& writer) {
    writer.Name("id");
    writer.Element(id);
    writer.Name("error");
    writer.BeginObject();
    writer.Name("code");
    writer.Int64(kMethodNotFound);
    writer.Name("message");
    writer.String(message);
    writer.EndObject();
  };
  co_return co_await SendAsync(body);
}

// The message is completed in memory first, so a writer error is returned before the child has
// received any of it.
asio::awaitable<Result<void>> CodexAppServerRpc::SendAsync(const MemberWriter& body) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("jsonrpc");
  writer.String("2.0");
  body(writer);
  writer.EndObject();
  if (!writer.ok()) co_return Error::Make(ErrorReason::kInvalid, writer.error());
  const std::string line(writer.text());
  co_return co_await child_.WriteLineAsync(line, cancel_);
}

// Trimming first keeps leading white space from using up the limit, which counts UTF-16 units.
std::string CodexAppServerRpc::Preview(std::string_view text) {
  return std::string(Utf16Prefix(TrimAscii(text), kPreviewLength));
}

SpawnRequest CodexAppServer::StartInfo(const std::string& codex_path,
                                       const std::optional<std::string>& account_directory,
                                       const std::string& home, const std::string& working_directory) {
  std::map<std::string, std::string> overlay = {{"DRAV_SKIP", "1"}};
  std::vector<std::string> remove;
  if (account_directory) {
    VendorHomePlan plan = VendorHomePlan::Of(HarnessOverrides::HomeEnvVar(HarnessId::kCodex).value(), *account_directory, CodexPaths(home, std::nullopt).Root());
    // merge keeps keys that are already present, so DRAV_SKIP stays "1" whatever the plan sets.
    overlay.merge(plan.set);
    remove = std::move(plan.remove);
  }
  SpawnRequest request;
  request.file_name = codex_path;
  request.args = {"app-server"};
  request.environment = ChildEnvironment(overlay, remove);
  request.working_directory = working_directory;
  // The requests travel over standard input, so the child needs a pipe there.
  request.pipe_stdin = true;
  return request;
}

}  // namespace drav

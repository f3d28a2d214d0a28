/*
 * Owns the current codex app-server child, its connection and its read loop, together called an
 * incarnation. SpawnAndInitializeAsync starts the child, subscribes, starts the loop and then
 * sends "initialize"; RequestAsync sends later requests and repeats those refused for overload;
 * TeardownAsync ends the incarnation, after which another can be spawned. The methods share
 * incarnation_, which is empty when there is no child, and those that wait hold their own
 * reference because it may be cleared meanwhile. An end of the read loop that teardown did not
 * bring about is reported to the observer.
 */
#include "daemon/vendors/codex/codex_app_server_link.h"

#include <string_view>
#include <utility>

#include "core/json/writer.h"
#include "core/json/written_element.h"
#include "daemon/vendors/codex/codex_rpc_error.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

// One child and the connection on its streams. A retired incarnation was
// torn down on purpose: the end of its read loop signals nothing.
struct CodexAppServerLink::Incarnation {
  explicit Incarnation(const asio::any_io_executor& executor) : ended(executor) {}
  std::shared_ptr<AcpChildProcess> child;
  std::shared_ptr<CodexAppServerConnection> connection;
  uint64_t subscription = 0;
  CancelSource cancel;
  // Set when the read loop has returned; TeardownAsync waits for it.
  Completion<Done> ended;
  bool retired = false;
};

// The remainder adds 0 to 39 ms so that the steps are uneven: attempts 1 to 4 wait 67, 134, 161
// and 228 ms. The delay still grows with each attempt.
std::chrono::milliseconds CodexAppServerLink::OverloadBackoff(int attempt) {
  return std::chrono::milliseconds(attempt * 50 + (attempt * 17) % 40);
}

CodexAppServerLink::CodexAppServerLink(asio::any_io_executor executor, ICodexAppServerChildren& children,
                                       IAcpActivity& activity, const Clock& clock, Logger logger,
                                       CodexAppServerLinkOptions options, ICodexNotificationSubscriber& notifications,
                                       ICodexServerRequestHandler& server_requests,
                                       ICodexConnectionEndObserver& ended, CancelToken lifetime)
    : executor_(std::move(executor)),
      children_(children),
      activity_(activity),
      clock_(clock),
      logger_(std::move(logger)),
      options_(std::move(options)),
      notifications_(notifications),
      server_requests_(server_requests),
      ended_(ended),
      lifetime_(std::move(lifetime)),
      tasks_(executor_) {}

CodexAppServerLink::~CodexAppServerLink() = default;

// Any earlier incarnation must be torn down first, as incarnation_ is simply replaced. If
// "initialize" fails the new one stays in place, and TeardownAsync is still needed to end its
// child.
asio::awaitable<Result<void>> CodexAppServerLink::SpawnAndInitializeAsync(std::optional<std::string> config_override,
                                                                          CancelToken cancel) {
  Result<std::unique_ptr<AcpChildProcess>> child = children_.Start(config_override);
  if (!child) co_return child.error();
  // Counts children that started, including those whose "initialize" fails later.
  ++children_started_;
  auto incarnation = std::make_shared<Incarnation>(executor_);
  incarnation->child = std::move(*child);
  incarnation->connection = std::make_shared<CodexAppServerConnection>(incarnation->child->Child(), logger_,
                                                                       options_.debug_frames, server_requests_);
  // Done before the read loop is spawned, so that the child's first notification already finds its
  // subscriber.
  incarnation->subscription = incarnation->connection->Subscribe(notifications_);
  // Linked, so the end of the whole link stops this loop too, while TeardownAsync can cancel this
  // incarnation alone.
  incarnation->cancel = CancelSource::LinkedTo(lifetime_);
  // Must be set before "initialize" is sent, because RequestAsync takes its connection from here.
  incarnation_ = incarnation;
  // The loop has to run alongside the request below: it is what reads the response that request
  // waits for.
  tasks_.Spawn("codex app-server read loop", RunConnectionAsync(incarnation));
  activity_.SetLaunchStage("spawned");

  static constexpr std::string_view kDeltaMethods[] = {
      "item/agentMessage/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta",
      "item/commandExecution/outputDelta", "item/fileChange/outputDelta"};
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("clientInfo");
  writer.BeginObject();
  writer.Name("name");
  writer.String("drav-daemon");
  writer.Name("version");
  writer.String(options_.client_version);
  writer.EndObject();
  writer.Name("capabilities");
  writer.BeginObject();
  writer.Name("optOutNotificationMethods");
  writer.BeginArray();
  // Without a transcript the streamed deltas have no use, so the child is asked not to send them;
  // otherwise the list is written empty.
  if (!options_.emits_transcript) {
    for (std::string_view method : kDeltaMethods) writer.String(method);
  }
  writer.EndArray();
  writer.EndObject();
  writer.EndObject();
  Result<JsonElement> initialized =
      co_await RequestAsync("initialize", json::WrittenElement(writer, json::ContextOptions()), cancel);
  if (!initialized) co_return initialized.error();
  activity_.SetLaunchStage("initialized");
  co_return Result<void>();
}

// Holds the incarnation by value, which keeps the connection alive until its loop returns even if
// TeardownAsync has let go of it.
asio::awaitable<void> CodexAppServerLink::RunConnectionAsync(std::shared_ptr<Incarnation> incarnation) {
  co_await incarnation->connection->RunAsync(incarnation->cancel.Token());
  // Comes before the retired check, since TeardownAsync waits for this very signal after retiring
  // the incarnation.
  incarnation->ended.TrySet(Done{});
  if (incarnation->retired) co_return;
  ended_.OnConnectionEnded();
}

asio::awaitable<Result<JsonElement>> CodexAppServerLink::RequestAsync(std::string method, JsonElement params,
                                                                      CancelToken cancel) {
  for (int attempt = 1;; ++attempt) {
    // Read again on each attempt: after a backoff during which the child was replaced, the retry
    // goes to the new one, and if there is none it fails here.
    const std::shared_ptr<Incarnation> incarnation = incarnation_;
    if (!incarnation) co_return Error::Make(ErrorReason::kInvalidOperation, "codex app-server: no connection.");
    // The method and params are passed as copies because another attempt may need them.
    Result<AcpReply> reply = co_await incarnation->connection->RequestAsync(method, params, cancel);
    Error failure = reply ? Error() : reply.error();
    if (reply) {
      if (!reply->error) co_return std::move(reply->result);
      failure = CodexRpcError::From(*reply->error);
    }
    // Any failure other than overload returns at once, as does an overload on the last permitted
    // attempt, without a further wait.
    if (CodexRpcError::CodeOf(failure) != CodexRpcError::kServerOverloaded || attempt >= kMaxRequestAttempts) {
      co_return failure;
    }
    // A wait cut short reports cancellation rather than the overload that led to it.
    if (!co_await clock_.Wait(OverloadBackoff(attempt), cancel)) co_return Error::Cancelled();
  }
}

asio::awaitable<void> CodexAppServerLink::TeardownAsync() {
  // Taken out before the first suspension, so a second teardown returns at once and Pid or
  // Connection no longer show a child that is going away.
  std::shared_ptr<Incarnation> incarnation = std::move(incarnation_);
  incarnation_.reset();
  if (!incarnation) co_return;
  // Must precede the cancel, or the loop could end and be reported to the observer as an
  // unexpected loss.
  incarnation->retired = true;
  incarnation->cancel.Cancel();
  {
    // Gives the loop kTeardownWait to finish by itself. One that takes longer does not hold up
    // teardown, because the disposal below closes its streams.
    TimeLimit bound = co_await TimeLimit::Start(clock_, kTeardownWait, CancelToken());
    co_await incarnation->ended.Wait(bound.Token());
  }
  // The subscriber goes first, so a loop that outlasted the wait starts no further delivery to it;
  // then the connection fails its pending requests, and the child is disposed last.
  incarnation->connection->Unsubscribe(incarnation->subscription);
  incarnation->connection->Dispose();
  co_await incarnation->child->DisposeAsync();
}

// Concerns the read loop tasks alone; ending the child is left to TeardownAsync.
asio::awaitable<void> CodexAppServerLink::StopAsync() { co_await tasks_.Stop(); }

std::shared_ptr<CodexAppServerConnection> CodexAppServerLink::Connection() const {
  return incarnation_ ? incarnation_->connection : nullptr;
}

int CodexAppServerLink::Pid() const { return incarnation_ ? incarnation_->child->Pid() : 0; }

// Also false when there is no child, so false alone does not mean that one is running.
bool CodexAppServerLink::HasExited() const { return incarnation_ ? incarnation_->child->HasExited() : false; }

std::optional<int> CodexAppServerLink::ExitCode() const {
  if (!incarnation_) return std::nullopt;
  return incarnation_->child->ExitCode();
}

asio::awaitable<void> CodexAppServerLink::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  // The local reference keeps the child object alive through the wait, even if TeardownAsync
  // clears incarnation_ meanwhile.
  const std::shared_ptr<Incarnation> incarnation = incarnation_;
  if (!incarnation) co_return;
  (void)co_await incarnation->child->WaitForExitAsync(limit);
}

asio::awaitable<void> CodexAppServerLink::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  // Leaves incarnation_ in place and unretired, so a read loop that ends because of this is still
  // reported to the observer.
  const std::shared_ptr<Incarnation> incarnation = incarnation_;
  if (!incarnation) co_return;
  (void)co_await incarnation->child->TerminateAsync(grace);
}

}  // namespace drav

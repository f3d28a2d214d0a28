/*
 * Asks a freshly spawned Codex child for its models and turns the paged answer into one list.
 * RunAsync starts the spawn and the connection's read loop as separate tasks, holds the
 * conversation while that loop runs, and then shuts the child down whatever the outcome. One
 * token, cancelled by the deadline or by the caller, bounds the spawn and the conversation, while
 * the shutdown takes no token and so still runs after a cancellation. Failures are logged and
 * become an empty catalog; only the caller's own cancellation comes back as an error.
 */
#include "daemon/vendors/codex/codex_model_catalog_probe.h"

#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/base/sha256_hex.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogCouldNotStart{690000374, LogLevel::kWarning, "LogCouldNotStart",
                                       "codex model catalog probe could not start: {Error}"};
constexpr LogMessage kLogNoResponse{1430953815, LogLevel::kWarning, "LogNoResponse",
                                    "codex model catalog probe: no response within {Deadline}"};
constexpr LogMessage kLogFailed{960828108, LogLevel::kWarning, "LogFailed", "codex model catalog probe failed: {Error}"};
constexpr LogMessage kLogMalformedPage{1476777303, LogLevel::kWarning, "LogMalformedPage",
                                       "codex model catalog probe: a model/list page was not a model list"};
constexpr LogMessage kLogTooManyPages{909485942, LogLevel::kWarning, "LogTooManyPages",
                                      "codex model catalog probe: model/list still had pages after {Pages}"};
constexpr LogMessage kLogShutdownStepFailed{897605748, LogLevel::kDebug, "LogShutdownStepFailed",
                                            "codex model catalog probe: a shutdown step failed: {Error}"};

using Catalog = std::optional<std::vector<VendorModelOption>>;

// Serializing through Boost.JSON adds the quotes and escapes what is inside, so a version or
// cursor holding a quote or backslash cannot break the JSON text it is pasted into.
std::string Quoted(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

// The seven steps; a failing step is logged and the next one runs.
asio::awaitable<void> ShutDownAsync(CodexProbeChild probe, CancelSource loop_cancel,
                                    std::optional<Completion<Done>> read_loop, Logger logger) {
  const auto step = [&logger](const char* what, const std::exception& failure) {
    logger.Log(kLogShutdownStepFailed, std::string(what) + ": " + failure.what());
  };
  // Each step has its own try block, so a throw in one does not keep the later ones from running.
  // Closing the input comes first to let the child leave by itself before it is terminated.
  try {
    co_await probe.connection->CloseInputAsync();
  } catch (const std::exception& e) {
    step("close input", e);
  }
  try {
    co_await probe.child->WaitForExitAsync(CodexModelCatalogProbe::kShutdownStep);
  } catch (const std::exception& e) {
    step("wait for exit", e);
  }
  if (!probe.child->HasExited()) {
    try {
      co_await probe.child->TerminateAsync(CodexModelCatalogProbe::kShutdownStep);
    } catch (const std::exception& e) {
      step("terminate", e);
    }
  }
  // The read loop is cancelled and waited for before the connection is disposed, so that it no
  // longer uses the connection by then. A child that came up too late has no read loop, hence the
  // optional.
  loop_cancel.Cancel();
  if (read_loop) (void)co_await read_loop->Wait();
  try {
    probe.connection->Dispose();
  } catch (const std::exception& e) {
    step("dispose the connection", e);
  }
  try {
    co_await probe.child->DisposeAsync();
  } catch (const std::exception& e) {
    step("dispose the child", e);
  }
}

// The conversation: initialize, then the pages.
asio::awaitable<Result<Catalog>> ConverseAsync(CodexAppServerConnection& connection, const std::string& client_version,
                                               CancelToken token, const Logger& logger) {
  Result<json::JsonElement> params =
      json::ParseElement(R"({"clientInfo":{"name":"drav-daemon","version":)" + Quoted(client_version) + "}}");
  if (!params) co_return params.error();
  Result<AcpReply> initialized = co_await connection.RequestAsync("initialize", *params, token);
  if (!initialized) co_return initialized.error();
  // An error reply is returned as an error, for RunAsync to log and turn into no catalog. The two
  // cases below that return an empty Catalog have already logged their own reason.
  if (initialized->error) co_return Error::Make(ErrorReason::kInvalid, initialized->error->message.value_or(""));
  std::vector<VendorModelOption> models;
  std::optional<std::string> cursor;
  for (int pages = 0;; ++pages) {
    // Checked before the request: pages 0 to 9 are asked for, and when the tenth still names a
    // next cursor the models gathered so far are dropped, not returned as a partial list.
    if (pages >= CodexModelCatalogProbe::kMaxPages) {
      logger.Log(kLogTooManyPages, CodexModelCatalogProbe::kMaxPages);
      co_return Catalog();
    }
    Result<json::JsonElement> page_params =
        json::ParseElement(R"({"cursor":)" + (cursor ? Quoted(*cursor) : std::string("null")) + "}");
    if (!page_params) co_return page_params.error();
    Result<AcpReply> page = co_await connection.RequestAsync("model/list", *page_params, token);
    if (!page) co_return page.error();
    if (page->error) co_return Error::Make(ErrorReason::kInvalid, page->error->message.value_or(""));
    std::optional<std::string> next;
    if (!CodexModelCatalogProbe::TryParsePage(page->result, models, next)) {
      logger.Log(kLogMalformedPage);
      co_return Catalog();
    }
    // A last page reached without one visible model counts as no catalog, so a returned list has
    // at least one entry.
    if (!next) co_return models.empty() ? Catalog() : Catalog(std::move(models));
    cursor = std::move(next);
  }
}

}  // namespace

asio::awaitable<Result<Catalog>> CodexModelCatalogProbe::RunAsync(Shared<ICodexProbeSpawn> spawn,
                                                                  std::string client_version, const Clock& clock,
                                                                  Logger logger, CancelToken cancel) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // This token ends on the deadline or on the caller's cancellation. The code below therefore
  // tests `cancel` itself first to tell the two apart.
  TimeLimit deadline = co_await TimeLimit::Start(clock, kDeadline, cancel);
  const CancelToken token = deadline.Token();

  // The spawn runs as its own task, so that one finishing after the probe
  // gave up is still shut down.
  auto spawned = std::make_shared<std::optional<Result<CodexProbeChild>>>();
  // Shared with the spawn task, which can outlive this coroutine: it reads the flag once its child
  // is up, to learn whether somebody is still there to shut that child down.
  auto gave_up = std::make_shared<bool>(false);
  Completion<Done> spawn_done(executor);
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine keeps
  // its parameters in its own frame, while captures would die with the temporary lambda.
  Spawn(executor, "codex probe spawn",
        [](std::shared_ptr<ICodexProbeSpawn> spawn, std::shared_ptr<std::optional<Result<CodexProbeChild>>> out,
           std::shared_ptr<bool> gave_up, Completion<Done> done, Logger logger) -> asio::awaitable<void> {
          *out = co_await spawn->SpawnAsync();
          done.TrySet(Done{});
          if (*gave_up && **out) {
            // No read loop was started for a late child, so a fresh cancel source and no
            // completion are passed.
            co_await ShutDownAsync(***out, CancelSource(), std::nullopt, logger);
          }
        }(spawn, spawned, gave_up, spawn_done, logger));
  if (!(co_await spawn_done.Wait(token))) {
    *gave_up = true;
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    logger.Log(kLogNoResponse, std::to_string(kDeadline.count()) + "s");
    co_return Catalog();
  }
  if (!**spawned) {
    logger.Log(kLogCouldNotStart, (**spawned).error().message);
    co_return Catalog();
  }
  const CodexProbeChild probe = ***spawned;

  // Linked to the token, so the deadline stops the read loop too, while ShutDownAsync can cancel
  // the loop alone after a conversation that ended in time.
  CancelSource loop_cancel = CancelSource::LinkedTo(token);
  Completion<Done> read_loop(executor);
  // The loop has to be running before the first request, since ConverseAsync waits for replies
  // that arrive over this connection.
  Spawn(executor, "codex probe read loop",
        [](std::shared_ptr<CodexAppServerConnection> connection, CancelToken cancel,
           Completion<Done> done) -> asio::awaitable<void> {
          co_await connection->RunAsync(cancel);
          done.TrySet(Done{});
        }(probe.connection, loop_cancel.Token(), read_loop));

  Result<Catalog> conversation = co_await ConverseAsync(*probe.connection, client_version, token, logger);
  // Starts as no catalog, which is what the deadline and the failure branch leave in place after
  // logging.
  Result<Catalog> result = Catalog();
  if (conversation) {
    result = std::move(*conversation);
  } else if (cancel.IsCancelled()) {
    result = Error::Cancelled();
  } else if (token.IsCancelled()) {
    logger.Log(kLogNoResponse, std::to_string(kDeadline.count()) + "s");
  } else {
    logger.Log(kLogFailed, conversation.error().message);
  }
  co_await ShutDownAsync(probe, loop_cancel, read_loop, logger);
  co_return result;
}

// Models are collected in a local list and appended only once the whole page has passed, so a
// refused page leaves `models` as it was. `next` is cleared in either case.
bool CodexModelCatalogProbe::TryParsePage(const json::JsonElement& result, std::vector<VendorModelOption>& models,
                                          std::optional<std::string>& next) {
  next.reset();
  const std::optional<json::JsonElement> data = json::MemberOf(result, "data");
  const std::optional<std::vector<json::JsonElement>> entries = data ? json::ArrayOf(*data) : std::nullopt;
  if (!json::ObjectOf(result) || !entries) return false;
  std::vector<VendorModelOption> page;
  for (const json::JsonElement& entry : *entries) {
    // A single odd entry is skipped and does not spoil the page; only a wrong outer shape or
    // cursor does.
    if (!json::ObjectOf(entry)) continue;
    // Only the JSON literal true hides a model; a missing member, or the string "true", leaves it
    // visible.
    if (const std::optional<json::JsonElement> hidden = json::MemberOf(entry, "hidden");
        hidden && hidden->kind() == json::JsonElement::Kind::kTrue) {
      continue;
    }
    const std::optional<std::string> model = json::StringMemberOf(entry, "model");
    if (!model || model->empty()) continue;
    std::optional<std::string> label = json::StringMemberOf(entry, "displayName");
    // A missing or empty display name falls back to the model id, so
    // {"model":"m1","displayName":""} is labelled m1.
    page.push_back(VendorModelOption{*model, label && !label->empty() ? *label : *model});
  }
  const std::optional<json::JsonElement> cursor = json::MemberOf(result, "nextCursor");
  // The last page must say "nextCursor":null. A page without the member is refused, so a cut-off
  // list is not taken for a complete one.
  if (!cursor) return false;
  if (cursor->kind() != json::JsonElement::Kind::kNull) {
    std::optional<std::string> text = json::StringOf(*cursor);
    // An empty cursor is refused too, as it names no page to go on from.
    if (!text || text->empty()) return false;
    next = std::move(text);
  }
  models.insert(models.end(), page.begin(), page.end());
  return true;
}

// Hashing gives a short directory name of fixed length, whatever length or characters the key has,
// path separators included.
std::string CodexModelCatalogProbe::DirectoryFor(const std::string& state_directory, std::string_view key) {
  return (std::filesystem::path(state_directory) / "codex-probe" / Sha256Hex(key).substr(0, 16)).string();
}

// Doubt counts as a match: false needs both versions to be known and to differ. With version
// "1.2", a file saying "1.1" gives false, while one whose client_version is a number gives true.
bool CodexModelsCache::WrittenBy(std::string_view json_text, const std::optional<std::string>& version) {
  if (!version || version->empty()) return true;
  Result<json::JsonElement> root = json::ParseElement(json_text, json::VendorInputOptions());
  if (!root) return true;
  const std::optional<std::string> written = json::StringMemberOf(*root, "client_version");
  return !written || *written == *version;
}

}  // namespace drav

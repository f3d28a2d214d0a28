/*
 * Answers catalog questions from disk and refreshes that catalog in the background by running the
 * vendor's program. ProbeAsync compares the current input key with the stored one and, on a
 * difference, calls StartBackground, which may spawn RefreshAsync. That runs the child through
 * RunOnceAsync, stores the models and then the key, and tells the follow-up to ask again. The
 * flags in the shared State have no lock, so all of this must stay on one event loop.
 */
#include "daemon/vendors/mistral_vibe/mistral_vibe_model_probe.h"

#include <sys/stat.h>

#include <utility>

#include "core/async/spawn.h"
#include "core/base/utf16_length.h"
#include "core/contracts/acp_records.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/json.h"
#include "core/process/process_spawn.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/acp_connection.h"
#include "daemon/acp/acp_model_selection.h"
#include "daemon/headless/last_write_ticks.h"
#include "daemon/headless/log_with_failure.h"

namespace drav {

namespace asio = boost::asio;

// Held by shared_ptr from the probe and from its background coroutines, so a run under way can
// still use it after the probe is destroyed. The clock and the follow-up are plain references and
// are not kept alive by it.
struct MistralVibeModelProbe::State {
  State(asio::any_io_executor executor, MistralVibePaths paths, std::string directory, const Clock& clock,
        Logger logger, IModelProbeFollowUp& follow_up)
      : executor(std::move(executor)),
        paths(std::move(paths)),
        directory(directory),
        clock(clock),
        logger(std::move(logger)),
        follow_up(follow_up),
        catalog(std::move(directory)) {}

  const asio::any_io_executor executor;
  const MistralVibePaths paths;
  const std::string directory;
  const Clock& clock;
  const Logger logger;
  IModelProbeFollowUp& follow_up;
  // Must stay declared after `directory`: members are initialised in declaration order, and the
  // constructor copies its parameter into `directory` before moving it into the catalog.
  const ReportedModelCatalog catalog;

  bool running = false;
  // Remembers that a question with outdated inputs came during a run; however many come, they lead
  // to one follow-up.
  bool rerun_requested = false;
  // Keeps a run that fails after the probe's destruction from arming a new retry.
  bool disposed = false;
  // The inputs of the last failed probe, and when it failed.
  std::optional<std::pair<std::string, Clock::SteadyTime>> last_failure;
  // Ends the pending retry, when there is one.
  std::optional<CancelSource> retry;
};

namespace {

using State = MistralVibeModelProbe::State;

std::string KeyPathIn(const std::string& directory) {
  return JoinPath(directory, std::string(MistralVibeModelProbe::kVendor) + ".inputs");
}

std::string StderrOf(const IAcpProcess& child) {
  const std::optional<std::string> diagnostics = child.Diagnostics();
  if (!diagnostics) return "";
  return std::string(Utf16Prefix(*diagnostics, MistralVibeModelProbe::kStderrChars));
}

// Converts a record to the element form that requests take, by writing it as JSON text and parsing
// that text again.
template <typename T>
Result<json::JsonElement> ElementOf(const T& record) {
  Result<std::string> text = json::Write(record);
  if (!text) return text.error();
  return json::ParseElement(*text, json::VendorInputOptions());
}

// `initialize`, then `session/new` in `cwd`: the new session's result.
asio::awaitable<Result<json::JsonElement>> OpenSessionAsync(AcpConnection& connection, std::string cwd,
                                                            CancelToken cancel) {
  Result<json::JsonElement> hello = ElementOf(OurInitializeParams(/*with_elicitation=*/false));
  if (!hello) co_return hello.error();
  // A request can fail in two ways: no reply is obtained, or a reply arrives that carries an
  // error. Both end the handshake; an error without a message is reported by number, such as
  // "initialize failed: code -32603".
  Result<AcpReply> initialized = co_await connection.RequestAsync("initialize", *hello, cancel);
  if (!initialized) co_return initialized.error();
  if (initialized->error) {
    co_return Error::Make(ErrorReason::kInvalidOperation,
                          "initialize failed: " +
                              initialized->error->message.value_or("code " + std::to_string(initialized->error->code)));
  }
  Result<json::JsonElement> params = ElementOf(SessionNewParams{std::move(cwd), {}, std::nullopt});
  if (!params) co_return params.error();
  Result<AcpReply> created = co_await connection.RequestAsync("session/new", *params, cancel);
  if (!created) co_return created.error();
  if (created->error) {
    co_return Error::Make(
        ErrorReason::kInvalidOperation,
        "session/new failed: " + created->error->message.value_or("code " + std::to_string(created->error->code)));
  }
  co_return created->result;
}

// One run of the program: its session's models, or none (logged).
asio::awaitable<std::optional<std::vector<AcpSessionModel>>> RunOnceAsync(std::shared_ptr<State> state,
                                                                          std::string program) {
  const Logger& logger = state->logger;
  // The limit starts before the directory and the child are made, so their time counts too. It
  // gets a fresh token, not the asking caller's, so a cancelled question does not end the run.
  TimeLimit limit = co_await TimeLimit::Start(state->clock, MistralVibeModelProbe::kAnswerDeadline, CancelToken{});
  const std::string cwd = JoinPath(state->directory, "cwd");
  if (Result<void> made = OwnerOnlyDirectory::Ensure(cwd); !made) {
    LogWithFailure(logger, MistralVibeModelProbe::kLogCouldNotStart, made.error().message);
    co_return std::nullopt;
  }
  SpawnRequest request{.file_name = program,
                       .args = {},
                       .environment = ChildEnvironment({}),
                       .working_directory = cwd,
                       .pipe_stdin = true};
  Result<std::unique_ptr<AcpChildProcess>> started =
      AcpChildProcess::Start(state->executor, std::move(request), state->clock, logger, /*log_full=*/false,
                             std::string(MistralVibeModelProbe::kVendor));
  if (!started) {
    LogWithFailure(logger, MistralVibeModelProbe::kLogCouldNotStart,
                   "Failed to start '" + program + "'. " + started.error().message);
    co_return std::nullopt;
  }
  std::shared_ptr<AcpChildProcess> child = std::move(*started);
  // The read loop has to be started before the handshake waits for its first reply, since that
  // loop is what takes in the replies.
  auto connection = std::make_shared<AcpConnection>(child->Child(), logger, /*log_frames=*/false);
  // The read loop holds the connection until it ends.
  Spawn(state->executor, "Mistral Vibe model probe read loop",
        [](std::shared_ptr<AcpConnection> reading, CancelToken cancel) -> asio::awaitable<void> {
          // The connection is passed as a parameter because parameters are kept in the coroutine's
          // frame, whereas captures would vanish with the temporary lambda.
          co_await reading->RunAsync(std::move(cancel));
        }(connection, limit.Token()));

  std::optional<std::vector<AcpSessionModel>> answer;
  Result<json::JsonElement> session = co_await OpenSessionAsync(*connection, cwd, limit.Token());
  if (session) {
    std::vector<AcpSessionModel> models = AcpSessionModelList::Extract(*session);
    // An empty list is treated as a failure: `answer` stays none, so the kept catalog is not
    // overwritten with nothing.
    if (models.empty()) {
      logger.Log(MistralVibeModelProbe::kLogNoModels, StderrOf(*child));
    } else {
      answer = std::move(models);
    }
  } else if (session.error().IsCancelled() && limit.Expired()) {
    logger.Log(MistralVibeModelProbe::kLogNoAnswer,
               std::to_string(MistralVibeModelProbe::kAnswerDeadline.count()) + " s", StderrOf(*child));
  } else {
    LogWithFailure(logger, MistralVibeModelProbe::kLogFailed, session.error().message, {StderrOf(*child)});
  }
  // Success and failure both arrive here once the child has started. An early return added above
  // would skip this cleanup.
  Result<void> stopped = co_await child->TerminateAsync(MistralVibeModelProbe::kStopWait);
  (void)stopped;  // a child that outlives the wait is the child's disposal's to reap
  connection->Dispose();
  co_await child->DisposeAsync();
  co_return answer;
}

// Notes the failed inputs for the back-off and arms one retry. An earlier retry is cancelled
// first, so at most one is pending.
void Fail(const std::shared_ptr<State>& state, const std::string& key) {
  state->last_failure.emplace(key, state->clock.SteadyNow());
  if (state->retry) state->retry->Cancel();
  state->retry.reset();
  if (state->disposed) return;
  state->retry.emplace();
  Spawn(state->executor, "Mistral Vibe model probe retry",
        [](std::shared_ptr<State> waiting, CancelToken cancel) -> asio::awaitable<void> {
          // A cancelled wait must not ask for a new probe. The failure time was taken before this
          // wait began, so when it completes the back-off test in StartBackground no longer holds.
          if (co_await waiting->clock.Wait(MistralVibeModelProbe::kFailureBackOff, cancel)) {
            waiting->follow_up.ProbeAgain(std::string(MistralVibeModelProbe::kVendor));
          }
        }(state, state->retry->Token()));
}

// The arguments are taken by value because the coroutine outlives the call that spawned it. `key`
// describes the inputs as they were before the run; if a file changes meanwhile, the next question
// finds a different key and probes again.
asio::awaitable<void> RefreshAsync(std::shared_ptr<State> state, std::string program, std::string key) {
  bool written = false;
  std::optional<std::vector<AcpSessionModel>> models = co_await RunOnceAsync(state, std::move(program));
  if (models) {
    std::vector<AvailableModelDto> reported;
    reported.reserve(models->size());
    for (const AcpSessionModel& model : *models) reported.push_back(AvailableModelDto{model.id, model.name});
    // The catalog is stored before the key, because the key vouches for it. If the key cannot be
    // written the old one no longer matches, and a later question leads to another probe instead
    // of trusting a half-finished update.
    Result<bool> recorded = state->catalog.Record(MistralVibeModelProbe::kVendor, reported);
    Result<void> keyed = Error::Make(ErrorReason::kInvalidOperation, "the catalog was not kept");
    if (recorded) {
      written = *recorded;
      AtomicWriteOptions options;
      options.mode = kOwnerOnlyFileMode;
      keyed = WriteFileAtomic(KeyPathIn(state->directory), key, options);
    }
    if (!recorded || !keyed) {
      LogWithFailure(state->logger, MistralVibeModelProbe::kLogNotKept,
                     !recorded ? recorded.error().message : keyed.error().message);
      Fail(state, key);
    } else if (written) {
      state->logger.Log(MistralVibeModelProbe::kLogModels, std::to_string(reported.size()));
    }
  } else {
    Fail(state, key);
  }
  // Cleared before the follow-up is asked, so that a question it raises can start a run instead of
  // merely setting the rerun flag.
  state->running = false;
  const bool rerun = std::exchange(state->rerun_requested, false);
  // This does not loop: after a success the stored key matches unless the inputs changed, and
  // after a failure the back-off holds for the same key.
  if (rerun || written) state->follow_up.ProbeAgain(std::string(MistralVibeModelProbe::kVendor));
}

void StartBackground(const std::shared_ptr<State>& state, const std::string& program, const std::string& key) {
  if (state->running) {
    state->rerun_requested = true;
    return;
  }
  // Only unchanged inputs are held back. After a failure, the same key is turned away at nine
  // minutes and accepted at ten, while a different key is probed at once.
  if (state->last_failure && state->last_failure->first == key &&
      state->clock.SteadyNow() - state->last_failure->second < MistralVibeModelProbe::kFailureBackOff) {
    return;
  }
  state->running = true;
  Spawn(state->executor, "Mistral Vibe model probe", RefreshAsync(state, program, key));
}

void AppendKeyLine(std::string& key, const std::string& path) {
  struct stat facts {};
  // A file that cannot be examined gets "-", which differs from an empty file's size of 0, so a
  // file that appears or disappears changes the key.
  if (::stat(path.c_str(), &facts) != 0) {
    key += path + "|-\n";
    return;
  }
  key += path + "|" + std::to_string(static_cast<int64_t>(facts.st_size)) + "|" +
         std::to_string(LastWriteTicks(facts)) + "\n";
}

}  // namespace

MistralVibeModelProbe::MistralVibeModelProbe(asio::any_io_executor executor, MistralVibePaths paths,
                                             std::string probe_directory, const Clock& clock, Logger logger,
                                             IModelProbeFollowUp& follow_up)
    : state_(std::make_shared<State>(std::move(executor), std::move(paths), std::move(probe_directory), clock,
                                     std::move(logger), follow_up)) {}

MistralVibeModelProbe::~MistralVibeModelProbe() {
  // Set along with the cancel, since a run still under way may reach Fail later.
  state_->disposed = true;
  if (state_->retry) state_->retry->Cancel();
}

std::vector<std::string> MistralVibeModelProbe::FingerprintPaths() const {
  const MistralVibePaths& paths = state_->paths;
  return {paths.ConfigToml(), paths.ModelCatalogCacheJson(), paths.ExperimentCacheJson(),
          paths.ManagedConfigCacheJson()};
}

std::string MistralVibeModelProbe::KeyPath() const { return KeyPathIn(state_->directory); }

bool MistralVibeModelProbe::Probing() const { return state_->running; }

std::string MistralVibeModelProbe::InputKey(const std::string& program,
                                            const std::vector<std::string>& fingerprint_paths) {
  std::string key;
  // With the link resolved, pointing it at another build changes the key by path, even if size and
  // time happen to agree.
  AppendKeyLine(key, FinalLinkTarget(program).value_or(program));
  for (const std::string& path : fingerprint_paths) AppendKeyLine(key, path);
  return key;
}

asio::awaitable<std::optional<ModelCatalog>> MistralVibeModelProbe::ProbeAsync(std::optional<std::string> program,
                                                                               CancelToken cancel) {
  if (cancel.IsCancelled() || !program) co_return std::nullopt;
  const std::string key = InputKey(*program, FingerprintPaths());
  std::optional<ModelCatalog> kept = state_->catalog.Read(kVendor);
  Result<std::string> stored = SharedFileText::ReadAllTextShared(KeyPath());
  // A missing catalog or an unreadable key counts as changed inputs. The old catalog is still
  // returned without waiting for the run; newer models reach the caller through a later question.
  if (!kept || !stored || *stored != key) StartBackground(state_, *program, key);
  co_return kept;
}

}  // namespace drav

/*
 * Runs the hook program for one event as a child process and turns the result into log lines.
 * RelayAsync takes the event's name for those lines, builds the child's environment, input and
 * limits, awaits the runner, then sorts the result into no usable run, a timeout or an exit.
 * Nothing is returned, so a caller that cares about cancellation must look at its own token
 * afterwards.
 */
#include "daemon/vendors/muse/muse_hook_relay.h"

#include "core/base/ascii_text.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/process/agent_environment.h"

namespace drav {
namespace {

// The name serves the log lines alone, so a payload that does not parse or lacks the member
// becomes "?" and is still relayed.
std::string MuseEventNameOf(const std::string& payload) {
  const Result<json::JsonElement> parsed = json::ParseElement(payload, json::VendorInputOptions());
  if (!parsed) return "?";
  return json::StringMemberOf(*parsed, "hook_event_name").value_or("?");
}

}  // namespace

boost::asio::awaitable<void> MuseHookRelay::RelayAsync(MuseHookEvent event, CancelToken cancel) const {
  // Read first, because the payload is moved into the child's input below.
  const std::string name = MuseEventNameOf(event.payload);
  RunOptions options;
  options.env_overlay["MUSE_SESSION_ID"] = event.session_id;
  options.env_overlay["MUSE_THREAD_ID"] = event.session_id;
  const AgentEnvironment agent_environment{.agent_id = event.agent_id,
                                           .daemon_id = event.daemon_id,
                                           .daemon_epoch = event.daemon_epoch,
                                           .server_url = event.server_url};
  for (auto& [variable, value] : agent_environment.Variables()) options.env_overlay[variable] = std::move(value);
  options.env_remove = agent_environment.Unset();
  options.stdin_bytes = std::move(event.payload);
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kExitWait);
  options.pipes_after_exit = std::chrono::duration_cast<std::chrono::milliseconds>(kOutputWait);
  options.timeout_kill = TimeoutKillScope::kTree;
  options.cancel_mode = CancelMode::kKillTree;
  options.max_captured_bytes = kMaxStderrBytes;
  ProcessRunResult run = co_await runner_.RunAsync(event.program_path, {"hook", "--muse", "--no-update-check"}, clock_,
                                                   std::move(options), cancel);
  if (!run) {
    // Tested first: a cancelled run also arrives as an error and would otherwise be logged as a
    // warning.
    if (cancel.IsCancelled()) {
      logger_.Log(kLogCancelled, name, event.agent_id);
    } else if (run.error().code == "not_found" || run.error().code == "io") {
      logger_.Log(kLogNotStarted, name, event.agent_id);
    } else {
      logger_.Log(kLogFailed, name, event.agent_id, run.error().message);
    }
    co_return;
  }
  if (run->timed_out) {
    logger_.Log(kLogTimedOut, name, kExitWait.count(), event.agent_id);
    co_return;
  }
  if (run->output_left_open) logger_.Log(kLogOutputOpen, name, kOutputWait.count(), event.agent_id);
  // Exit 0 adds nothing here; exit 2, say, is logged with the captured standard error.
  if (run->exit_code != 0) logger_.Log(kLogExited, name, run->exit_code, event.agent_id, run->stderr_text);
}

}  // namespace drav

#include "daemon/vendors/muse/muse_hook_relay.h"

#include "core/base/ascii_text.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {
namespace {

std::string MuseEventNameOf(const std::string& payload) {
  const Result<json::JsonElement> parsed = json::ParseElement(payload);
  if (!parsed) return "?";
  return json::StringMemberOf(*parsed, "hook_event_name").value_or("?");
}

void MuseSetWhenGiven(std::map<std::string, std::string>& overlay, const char* name,
                      const std::optional<std::string>& value) {
  if (value && !value->empty()) overlay[name] = *value;
}

}  // namespace

boost::asio::awaitable<void> MuseHookRelay::RelayAsync(MuseHookEvent event, CancelToken cancel) const {
  const std::string name = MuseEventNameOf(event.payload);
  RunOptions options;
  options.env_overlay["MUSE_SESSION_ID"] = event.session_id;
  options.env_overlay["MUSE_THREAD_ID"] = event.session_id;
  options.env_overlay["DRAV_AGENT_ID"] = event.agent_id;
  MuseSetWhenGiven(options.env_overlay, "DRAV_URL", event.server_url);
  MuseSetWhenGiven(options.env_overlay, "DRAV_DAEMON_ID", event.daemon_id);
  MuseSetWhenGiven(options.env_overlay, "DRAV_DAEMON_EPOCH", event.daemon_epoch);
  options.stdin_bytes = std::move(event.payload);
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kExitWait);
  options.pipes_after_exit = std::chrono::duration_cast<std::chrono::milliseconds>(kOutputWait);
  options.timeout_kill = TimeoutKillScope::kTree;
  options.cancel_mode = CancelMode::kKillTree;
  options.max_captured_bytes = kMaxStderrBytes;
  ProcessRunResult run = co_await runner_.RunAsync(event.program_path, {"hook", "--muse", "--no-update-check"}, clock_,
                                                   std::move(options), cancel);
  if (!run) {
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
  if (run->exit_code != 0) logger_.Log(kLogExited, name, run->exit_code, event.agent_id, run->stderr_text);
}

}  // namespace drav

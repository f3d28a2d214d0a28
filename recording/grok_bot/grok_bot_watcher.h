#pragma once

// Records Grok Bot chats as sessions on the server, without a hosted agent:
// each cycle lists the chats of one source (the gateway or the desktop
// app), reads what is new, lets the sessionizer plan the server calls,
// clears each batch of lines of secrets and posts the calls one by one,
// saving the chat's state after every accepted call. One sending watcher
// runs per configuration directory ("grok-bot/watch.lock", the same flock
// the command-line tool's watcher takes); it publishes its status in
// "grok-bot/watch.json".

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/config/profile_resolution.h"
#include "core/http/brindaval_server.h"
#include "core/process/process_runner.h"
#include "recording/redaction/transcript_capture.h"
#include "transcripts/grok_bot/grok_bot_source.h"
#include "transcripts/grok_bot/grok_bot_state_store.h"

namespace drav {

struct GrokBotWatchOptions {
  static constexpr std::chrono::seconds kDefaultInterval{5};
  static constexpr std::chrono::minutes kDefaultGap{120};

  // A descriptor file to use instead of the home's "sand-data/gateway.json".
  std::optional<std::string> gateway;
  // A command whose standard output is the descriptor.
  std::optional<std::string> gateway_command;
  // A desktop chat store to read instead of the app's own.
  std::optional<std::string> desktop;
  std::chrono::nanoseconds interval = kDefaultInterval;
  std::chrono::nanoseconds gap = kDefaultGap;
  bool once = false;
  // Reads and plans, logs what would be sent, sends and saves nothing.
  bool dry_run = false;

  GrokBotWatchOptions() = default;
  // Zero or negative durations become the defaults.
  GrokBotWatchOptions(std::optional<std::string> gateway, std::optional<std::string> gateway_command,
                      std::optional<std::string> desktop, std::chrono::nanoseconds interval,
                      std::chrono::nanoseconds gap, bool once, bool dry_run);
  bool operator==(const GrokBotWatchOptions&) const = default;
};

enum class GrokBotWatchOutcome {
  kStopped = 0,
  kCompleted = 1,
  kFailed = 2,
  kNoSource = 3,
  kAlreadyRunning = 4,
  kGapNeedsDryRun = 5,
};

struct GrokBotBackoff {
  static constexpr std::chrono::minutes kMax{5};
  int failures = 0;
  std::optional<std::string> last_failure;
  std::chrono::nanoseconds base = GrokBotWatchOptions::kDefaultInterval;
  std::chrono::nanoseconds max = kMax;
  // `base` after a success, else base × 2^failures up to `max`.
  std::chrono::nanoseconds NextDelay() const;
};

class GrokBotWatcher {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  static constexpr std::chrono::seconds kRereadAfter{60};
  static constexpr size_t kMaxLinesPerSend = 100;
  static constexpr std::string_view kSignInRefused =
      "the server refused the sign-in (401); run `drav login --device` on this computer";

  // Everything outlives the watcher. `gateway_client` is the gateway's own
  // client (no server sign-in); `server` gives the background client the
  // calls go through; `redaction` clears every line before it is sent.
  GrokBotWatcher(ConfigRoot config, ProfileContext profiles, std::string home, IBrindavalHttpClient& server,
                 HttpClient gateway_client, IProcessRunner& runner, const Clock& clock,
                 const ILineRedaction& redaction);
  ~GrokBotWatcher();

  boost::asio::awaitable<GrokBotWatchOutcome> RunAsync(GrokBotWatchOptions options, LineSink log, CancelToken cancel);

  // "sand-data/gateway.json" under the home.
  std::string GatewayDescriptor() const;
  std::string LockPath() const;
  std::string StatusPath() const;
  // scheme://host[:port] of the server, or "an unnamed server".
  std::string Destination() const;
  static std::string DestinationOf(std::string_view url);

  // The chosen source and what to log about it; none when there is none.
  struct Chosen {
    std::unique_ptr<IGrokBotSource> source;
    std::string what;
  };
  std::optional<Chosen> Source(const GrokBotWatchOptions& options);

  struct Run;
  // Success, or the cycle's failure; "cancelled" when `cancel` came first.
  boost::asio::awaitable<Result<void>> CycleAsync(Run& run, CancelToken cancel);

  static std::string StartBody(std::string_view session_id, int64_t started_at_ms, std::string_view home);
  static std::string TranscriptBody(const GrokBotSendLines& send);
  static std::string EndBody(const GrokBotEndSession& end);
  static std::string Describe(const GrokBotAction& action);
  static std::string Iso(int64_t unix_ms);

 private:
  // Success when the server accepted the call, else the failure text.
  boost::asio::awaitable<Result<void>> SendAsync(const HttpClient& client, const GrokBotAction& action,
                                                 CancelToken cancel);
  std::optional<GrokBotAction> Cleared(Run& run, const std::string& chat_id, const GrokBotSendLines& send,
                                       std::chrono::system_clock::time_point now);
  // Clears and sends a chat's planned calls in order, saving after each:
  // true when a line could not be cleared yet, so the rest waits.
  boost::asio::awaitable<Result<bool>> SendPlanAsync(Run& run, const HttpClient& client, const std::string& chat_id,
                                                     const std::vector<GrokBotAction>& plan,
                                                     std::chrono::system_clock::time_point now, CancelToken cancel);
  void Publish(Run& run, std::optional<std::string> failure, bool cycled);
  std::string ServerUrl() const;

  ConfigRoot config_;
  ProfileContext profiles_;
  std::string home_;
  IBrindavalHttpClient& server_;
  HttpClient gateway_client_;
  IProcessRunner& runner_;
  const Clock& clock_;
  const ILineRedaction& redaction_;
};

}  // namespace drav

#include "recording/grok_bot/grok_bot_watcher.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <type_traits>

#include "core/base/ascii_text.h"
#include "core/base/round_trip_time.h"
#include "core/config/server_uri.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_lock.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/http/retry.h"
#include "core/http/url.h"
#include "core/json/writer.h"
#include "recording/held_line_redaction.h"
#include "transcripts/grok_bot/grok_bot_desktop_chats.h"
#include "transcripts/grok_bot/grok_bot_gateway.h"

namespace drav {

namespace {

int64_t UnixMs(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::string WithoutTrailingStops(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string_view SessionOf(const GrokBotAction& action) {
  return std::visit([](const auto& a) -> std::string_view { return a.session_id; }, action);
}

const GrokBotBotState& AfterOf(const GrokBotAction& action) {
  return std::visit([](const auto& a) -> const GrokBotBotState& { return a.after; }, action);
}

}  // namespace

GrokBotWatchOptions::GrokBotWatchOptions(std::optional<std::string> gateway_file, std::optional<std::string> command,
                                         std::optional<std::string> desktop_dir, std::chrono::nanoseconds every,
                                         std::chrono::nanoseconds quiet_gap, bool just_once, bool dry)
    : gateway(std::move(gateway_file)),
      gateway_command(std::move(command)),
      desktop(std::move(desktop_dir)),
      interval(every > std::chrono::nanoseconds::zero() ? every : std::chrono::nanoseconds(kDefaultInterval)),
      gap(quiet_gap > std::chrono::nanoseconds::zero() ? quiet_gap : std::chrono::nanoseconds(kDefaultGap)),
      once(just_once),
      dry_run(dry) {}

std::chrono::nanoseconds GrokBotBackoff::NextDelay() const {
  if (failures == 0) return base;
  const double ticks = static_cast<double>(base.count()) * std::pow(2.0, std::min(failures, 30));
  if (ticks >= static_cast<double>(max.count())) return max;
  return std::chrono::nanoseconds(static_cast<int64_t>(ticks));
}

struct GrokBotWatcher::Run {
  struct SeenRead {
    std::string fingerprint;
    std::chrono::system_clock::time_point read_at;
  };
  struct Hold {
    int attempts = 0;
    std::chrono::system_clock::time_point retry_at;
  };

  std::unique_ptr<IGrokBotSource> source;
  GrokBotStateStore store;
  GrokBotStateStore::States states;
  GrokBotWatchOptions options;
  LineSink log;
  std::map<std::string, SeenRead, std::less<>> seen;
  std::set<std::string, std::less<>> without_beginning;
  std::set<std::string, std::less<>> unread;
  std::map<std::string, Hold, std::less<>> held;
  std::set<std::pair<std::string, int32_t>> rolled;
  std::optional<std::chrono::system_clock::time_point> accepted_at;
  bool unsaved = false;
  // The status file, while this run holds the lock.
  std::optional<UniqueFd> lock;
  std::optional<std::string> published;

  Result<void> Checkpoint() {
    unsaved = true;
    if (Result<void> saved = store.Save(states); !saved) return saved.error();
    unsaved = false;
    return {};
  }
};

GrokBotWatcher::GrokBotWatcher(ConfigRoot config, ProfileContext profiles, std::string home,
                               IBrindavalHttpClient& server, HttpClient gateway_client, IProcessRunner& runner,
                               const Clock& clock, const ILineRedaction& redaction)
    : config_(std::move(config)),
      profiles_(std::move(profiles)),
      home_(std::move(home)),
      server_(server),
      gateway_client_(std::move(gateway_client)),
      runner_(runner),
      clock_(clock),
      redaction_(redaction) {}

GrokBotWatcher::~GrokBotWatcher() = default;

std::string GrokBotWatcher::GatewayDescriptor() const {
  return (std::filesystem::path(home_) / "sand-data" / "gateway.json").string();
}
std::string GrokBotWatcher::LockPath() const { return config_.Path({"grok-bot", "watch.lock"}); }
std::string GrokBotWatcher::StatusPath() const { return config_.Path({"grok-bot", "watch.json"}); }

std::string GrokBotWatcher::ServerUrl() const {
  return WithoutTrailingSlashes(profiles_.resolved.server_url.value_or(""));
}

std::string GrokBotWatcher::Destination() const { return DestinationOf(ServerUrl()); }

std::string GrokBotWatcher::DestinationOf(std::string_view url) {
  const size_t separator = url.find("://");
  const std::optional<UrlHostPort> parsed = AbsoluteUrlHostPort(url);
  if (separator == std::string_view::npos || !parsed) return "an unnamed server";
  const std::string scheme = ToLowerAscii(url.substr(0, separator));
  std::string text = scheme + "://" + parsed->host;
  const bool default_port = (scheme == "http" && parsed->port == 80) || (scheme == "https" && parsed->port == 443);
  if (!default_port && parsed->port >= 0) text += ":" + std::to_string(parsed->port);
  return text;
}

std::optional<GrokBotWatcher::Chosen> GrokBotWatcher::Source(const GrokBotWatchOptions& options) {
  auto gateway = [&](GrokBotDescriptor descriptor, std::string what) {
    return Chosen{std::make_unique<GrokBotGateway>(std::move(descriptor), gateway_client_), std::move(what)};
  };
  auto desktop = [](const std::string& directory) {
    return Chosen{std::make_unique<GrokBotDesktopChats>(directory), "the desktop app's chats in " + directory};
  };
  if (options.gateway_command && !options.gateway_command->empty()) {
    return gateway(GrokBotCommandDescriptor(*options.gateway_command, runner_, clock_),
                   "the gateway via the configured command");
  }
  if (options.gateway) {
    if (!IsExistingFile(*options.gateway)) return std::nullopt;
    return gateway(GrokBotFileDescriptor{*options.gateway}, "the gateway at " + *options.gateway);
  }
  if (options.desktop) {
    if (!IsExistingDirectory(*options.desktop)) return std::nullopt;
    return desktop(*options.desktop);
  }
  if (const std::string descriptor = GatewayDescriptor(); IsExistingFile(descriptor)) {
    return gateway(GrokBotFileDescriptor{descriptor}, "the gateway at " + descriptor);
  }
  if (const std::string store = GrokBotDesktopPaths::ChatStore(home_); IsExistingDirectory(store)) {
    return desktop(store);
  }
  return std::nullopt;
}

std::string GrokBotWatcher::Iso(int64_t unix_ms) { return FormatRoundTripUtcTicks(unix_ms * 10'000); }

std::string GrokBotWatcher::StartBody(std::string_view session_id, int64_t started_at_ms, std::string_view home) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("session_id");
  writer.String(session_id);
  writer.Name("started_at");
  writer.String(Iso(started_at_ms));
  writer.Name("default_visibility");
  writer.String("private");
  writer.Name("home_dir");
  writer.String(home);
  writer.EndObject();
  return std::string(writer.text());
}

std::string GrokBotWatcher::TranscriptBody(const GrokBotSendLines& send) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("session_id");
  writer.String(send.session_id);
  writer.Name("lines");
  writer.BeginArray();
  for (const std::string& line : send.lines) writer.String(line);
  writer.EndArray();
  writer.Name("line_numbers");
  writer.BeginArray();
  for (int32_t seq : send.seqs) writer.Int64(seq);
  writer.EndArray();
  writer.Name("vendor");
  writer.String("grok-bot");
  writer.Name("strict");
  writer.Bool(true);
  writer.EndObject();
  return std::string(writer.text());
}

std::string GrokBotWatcher::EndBody(const GrokBotEndSession& end) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("session_id");
  writer.String(end.session_id);
  writer.Name("ended_at");
  writer.String(Iso(end.ended_at_ms));
  writer.Name("reason");
  writer.String("idle");
  writer.EndObject();
  return std::string(writer.text());
}

std::string GrokBotWatcher::Describe(const GrokBotAction& action) {
  if (const auto* start = std::get_if<GrokBotStartSession>(&action)) {
    return "open session " + start->session_id + " at " + Iso(start->started_at_ms);
  }
  if (const auto* end = std::get_if<GrokBotEndSession>(&action)) {
    return "end session " + end->session_id + " at " + Iso(end->ended_at_ms);
  }
  const auto& send = std::get<GrokBotSendLines>(action);
  const std::string first = send.seqs.empty() ? "" : std::to_string(send.seqs.front());
  const std::string last = send.seqs.empty() ? "" : std::to_string(send.seqs.back());
  return "send " + std::to_string(send.lines.size()) + " entr" + (send.lines.size() == 1 ? "y" : "ies") + " (seq " +
         first + ".." + last + ") to " + send.session_id;
}

boost::asio::awaitable<Result<void>> GrokBotWatcher::SendAsync(const HttpClient& client, const GrokBotAction& action,
                                                               CancelToken cancel) {
  std::string path;
  std::string body;
  if (const auto* start = std::get_if<GrokBotStartSession>(&action)) {
    path = "hooks/session-start/grok-bot";
    body = StartBody(start->session_id, start->started_at_ms, home_);
  } else if (const auto* send = std::get_if<GrokBotSendLines>(&action)) {
    path = "hooks/transcript";
    body = TranscriptBody(*send);
  } else {
    path = "hooks/session-end/grok-bot";
    body = EndBody(std::get<GrokBotEndSession>(action));
  }
  Result<HttpResponse> response =
      co_await PostWithRetryAsync(client, ServerUrl() + "/" + path, std::move(body), clock_, kDefaultRetryBudget,
                                  std::move(cancel), true, {}, kJsonContentType);
  if (!response) co_return response.error();
  if (response->status == 401) co_return Error::Make(ErrorReason::kIo, std::string(kSignInRefused));
  if (response->status < 200 || response->status > 299) {
    co_return Error::Make(ErrorReason::kIo, path + " answered " + std::to_string(response->status) + " for session " +
                                                std::string(SessionOf(action)));
  }
  co_return Result<void>();
}

std::optional<GrokBotAction> GrokBotWatcher::Cleared(Run& run, const std::string& chat_id, const GrokBotSendLines& send,
                                                     std::chrono::system_clock::time_point now) {
  const auto held = run.held.find(chat_id);
  const int attempts = held == run.held.end() ? 0 : held->second.attempts;
  GrokBotSendLines cleared{send.after, send.session_id, {}, send.seqs};
  cleared.lines.reserve(send.lines.size());
  for (size_t i = 0; i < send.lines.size(); ++i) {
    const std::string seq = i < send.seqs.size() ? std::to_string(send.seqs[i]) : "";
    RedactionOutcome outcome = redaction_.Redact(send.lines[i], attempts);
    if (outcome.loss == RedactionLossReason::kRegexTimeout || outcome.loss == RedactionLossReason::kRecordBudget) {
      if (attempts == 0) {
        run.log("chat " + chat_id + ": entry seq " + seq +
                " could not be cleared of secrets in time; nothing more is sent for this chat until it can");
      }
      run.held[chat_id] = Run::Hold{attempts + 1, now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                            HeldLineRedaction::DelayAfter(attempts + 1))};
      run.unread.insert(chat_id);
      return std::nullopt;
    }
    if (outcome.loss && outcome.loss != RedactionLossReason::kMalformedInput) {
      run.log("chat " + chat_id + ": entry seq " + seq +
              " cannot be cleared of secrets, so a placeholder is sent in its place");
    }
    cleared.lines.push_back(std::move(outcome.line));
  }
  if (held != run.held.end()) {
    run.held.erase(held);
    run.log("chat " + chat_id + ": its held entry is cleared; sending resumes");
  }
  return GrokBotAction(std::move(cleared));
}

namespace {

// Said once a chat's copy no longer holds the last entry that was sent.
void LogRolledPast(GrokBotWatcher::Run& run, const std::string& chat_id, const std::vector<GrokBotEntry>& entries,
                   int32_t last_seq) {
  int32_t lowest = entries.front().seq;
  for (const GrokBotEntry& entry : entries) lowest = std::min(lowest, entry.seq);
  run.log("chat " + chat_id + ": this copy now starts at seq " + std::to_string(lowest) + ", after seq " +
          std::to_string(last_seq) + " that was last sent; entries between them, if there were any, are not recorded");
}

// What a dry run says of a chat instead of sending its plan.
void LogDryRun(GrokBotWatcher::Run& run, const GrokBotAgent& chat, const GrokBotRead& read,
               const std::vector<GrokBotAction>& plan) {
  const std::string label = chat.name.empty() ? chat.id : chat.name + " (" + chat.id + ")";
  run.log(label + ": " + std::to_string(read.entries.size()) + " entries read" +
          (read.from_thread_start ? "" : ", without the chat's beginning") + ", " + std::to_string(plan.size()) +
          " call(s) planned");
  for (const GrokBotAction& action : plan) run.log("  would " + GrokBotWatcher::Describe(action));
}

}  // namespace

boost::asio::awaitable<Result<bool>> GrokBotWatcher::SendPlanAsync(Run& run, const HttpClient& client,
                                                                   const std::string& chat_id,
                                                                   const std::vector<GrokBotAction>& plan,
                                                                   std::chrono::system_clock::time_point now,
                                                                   CancelToken cancel) {
  for (const GrokBotAction& planned : plan) {
    std::optional<GrokBotAction> action;
    if (const auto* send = std::get_if<GrokBotSendLines>(&planned)) {
      action = Cleared(run, chat_id, *send, now);
      if (!action) co_return true;
    } else {
      action = planned;
    }
    if (Result<void> sent = co_await SendAsync(client, *action, cancel); !sent) {
      run.seen.erase(chat_id);
      co_return sent.error();
    }
    run.accepted_at = clock_.UtcNow();
    run.log(Describe(*action));
    run.states[chat_id] = AfterOf(*action);
    if (Result<void> saved = run.Checkpoint(); !saved) co_return saved.error();
  }
  co_return false;
}

boost::asio::awaitable<Result<void>> GrokBotWatcher::CycleAsync(Run& run, CancelToken cancel) {
  const HttpClient client = server_.ForBackground();
  if (run.unsaved) {
    if (Result<void> saved = run.Checkpoint(); !saved) co_return saved.error();
  }
  Result<std::vector<GrokBotAgent>> agents = co_await run.source->ListAgentsAsync(cancel);
  if (!agents) co_return agents.error();
  std::erase_if(run.unread, [&](const std::string& id) {
    return std::none_of(agents->begin(), agents->end(), [&](const GrokBotAgent& a) { return a.id == id; });
  });
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(run.options.gap);
  for (const GrokBotAgent& chat : *agents) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    const auto found = run.states.find(chat.id);
    const GrokBotBotState state = found == run.states.end() ? GrokBotBotState::Initial() : found->second;
    const std::chrono::system_clock::time_point now = clock_.UtcNow();
    const int64_t now_ms = UnixMs(now);
    if (const auto held = run.held.find(chat.id); held != run.held.end() && now < held->second.retry_at) continue;
    const auto seen = run.seen.find(chat.id);
    const bool changed = seen == run.seen.end() || seen->second.fingerprint != chat.fingerprint ||
                         now - seen->second.read_at >= kRereadAfter;
    if (!changed && !state.open) continue;
    GrokBotRead read = GrokBotRead::Empty();
    if (GrokBotSessionizer::NeedsRead(state, changed, now_ms, gap)) {
      Result<GrokBotRead> got = co_await run.source->ReadSinceAsync(chat.id, state.last_seq, cancel);
      if (!got) co_return got.error();
      read = std::move(*got);
    }
    if (read.failed) {
      if (run.unread.insert(chat.id).second) {
        run.log("chat " + chat.id + ": could not be read; nothing is sent for it until it can");
      }
      continue;
    }
    run.unread.erase(chat.id);
    if (read.rolled_past && !read.entries.empty() && run.rolled.emplace(chat.id, state.last_seq).second) {
      LogRolledPast(run, chat.id, read.entries, state.last_seq);
    }
    const std::vector<GrokBotAction> plan = GrokBotSessionizer::Plan(
        chat.id, state, read.entries, now_ms, chat.is_running_turn, gap, read.from_thread_start, kMaxLinesPerSend);
    if (run.options.dry_run) {
      LogDryRun(run, chat, read, plan);
      continue;
    }
    if (!read.from_thread_start && state == GrokBotBotState::Initial() && plan.empty() &&
        run.without_beginning.insert(chat.id).second) {
      run.log("chat " + chat.id + ": its beginning is not available here, so recording starts at its next quiet gap");
    }
    Result<bool> forget = co_await SendPlanAsync(run, client, chat.id, plan, now, cancel);
    if (!forget) co_return forget.error();
    if (*forget) {
      run.seen.erase(chat.id);
    } else if (changed) {
      run.seen[chat.id] = Run::SeenRead{chat.fingerprint, now};
    }
  }
  co_return Result<void>();
}

void GrokBotWatcher::Publish(Run& run, std::optional<std::string> failure, bool cycled) {
  if (!run.lock) return;
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("pid");
  writer.Int64(::getpid());
  writer.Name("server");
  writer.String(Destination());
  writer.Name("profile");
  writer.String(profiles_.Name());
  writer.Name("accepted");
  if (run.accepted_at) {
    writer.String(FormatRoundTripUtc(*run.accepted_at));
  } else {
    writer.Null();
  }
  writer.Name("failure");
  if (failure) {
    writer.String(*failure);
  } else {
    writer.Null();
  }
  writer.Name("cycled");
  writer.Bool(cycled);
  writer.Name("unread");
  writer.Int64(static_cast<int64_t>(run.unread.size()));
  writer.EndObject();
  std::string text(writer.text());
  if (run.published == text) return;
  if (WriteFileAtomic(StatusPath(), text)) {
    run.published = std::move(text);
  } else {
    run.published.reset();
  }
}

boost::asio::awaitable<GrokBotWatchOutcome> GrokBotWatcher::RunAsync(GrokBotWatchOptions options, LineSink log,
                                                                     CancelToken cancel) {
  if (!options.dry_run && options.gap != std::chrono::nanoseconds(GrokBotWatchOptions::kDefaultGap)) {
    co_return GrokBotWatchOutcome::kGapNeedsDryRun;
  }
  std::optional<Chosen> chosen = Source(options);
  if (!chosen) co_return GrokBotWatchOutcome::kNoSource;
  Run run{.source = std::move(chosen->source),
          .store = GrokBotStateStore::For(config_, ServerUrl(), profiles_.Name()),
          .options = options,
          .log = std::move(log)};
  if (!options.dry_run) {
    if (!OwnerOnlyDirectory::Ensure(config_.Path("grok-bot"))) co_return GrokBotWatchOutcome::kAlreadyRunning;
    Result<std::optional<UniqueFd>> lock = FileLock::TryAcquire(LockPath());
    if (!lock || !*lock) co_return GrokBotWatchOutcome::kAlreadyRunning;
    run.lock = std::move(**lock);
  }
  Publish(run, std::nullopt, false);
  if (run.lock && !run.published) {
    std::error_code ignored;
    std::filesystem::remove(StatusPath(), ignored);
  }
  Result<GrokBotStateStore::Loaded> loaded = run.store.Load(clock_.UtcNow());
  if (!loaded) {
    run.log("the saved state cannot be read (" + loaded.error().message + "); nothing is sent until it can");
    co_return GrokBotWatchOutcome::kFailed;
  }
  if (loaded->set_aside) run.log("the saved state did not parse and was set aside as " + *loaded->set_aside);
  run.states = std::move(loaded->states);
  GrokBotBackoff backoff{.base = options.interval, .max = GrokBotBackoff::kMax};
  const auto gap_minutes = std::llround(std::chrono::duration<double, std::ratio<60>>(options.gap).count());
  run.log("watching " + chosen->what + ", posting to " + Destination() + ", gap " + std::to_string(gap_minutes) +
          " min, " + std::to_string(run.states.size()) + " chat(s) in state");
  while (true) {
    Result<void> cycled = co_await CycleAsync(run, cancel);
    if (!cycled && cancel.IsCancelled()) co_return GrokBotWatchOutcome::kStopped;
    std::optional<std::string> failure;
    if (!cycled) failure = WithoutTrailingStops(cycled.error().message);
    if (failure) {
      ++backoff.failures;
      if (failure != backoff.last_failure) {
        const auto next = std::chrono::duration_cast<std::chrono::seconds>(backoff.NextDelay()).count();
        run.log(*failure + "; retrying with backoff, next in " + std::to_string(next) + "s");
      }
      backoff.last_failure = failure;
    } else {
      if (backoff.failures >= 1) {
        run.log("recovered after " + std::to_string(backoff.failures) + " failed cycle(s)");
      }
      backoff.failures = 0;
      backoff.last_failure.reset();
    }
    Publish(run, failure, true);
    if (options.once) co_return failure ? GrokBotWatchOutcome::kFailed : GrokBotWatchOutcome::kCompleted;
    if (!co_await clock_.Wait(backoff.NextDelay(), cancel)) co_return GrokBotWatchOutcome::kStopped;
  }
}

}  // namespace drav

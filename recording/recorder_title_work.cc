/*
 * Works out a session's titles from its transcript lines and sends them through the transport.
 * ObserveAsync runs on each batch: it looks for the first user text, collects title signals, and
 * may spawn one generation task. That task and FinishAsync meet through state_.pending_title, a
 * completion the task sets when it ends, whatever the result. The flags in state_ decide what may
 * still start, so they are set before a task is spawned, not inside it.
 */
#include "recording/recorder_log.h"
#include "recording/recorder_title_work.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/base/utf16_length.h"
#include "core/fs/shared_read.h"
#include "recording/recorder_housekeeping.h"
#include "recording/recorder_titles.h"
#include "recording/redaction/secret_redactor.h"
#include "recording/transcript_line_text.h"
#include "recording/transcript_title_lines.h"

namespace drav {
namespace {

// A negative budget is shown as zero: 1500 ms gives "1.5" and -2 s gives "0.0".
std::string SecondsF1(std::chrono::nanoseconds budget) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", std::max(0.0, std::chrono::duration<double>(budget).count()));
  return text;
}

}  // namespace

RecorderTitleWork::RecorderTitleWork(const RecordingSource& source, const std::string& transcript_path,
                                     WatchState& state, IRecorderTransport& transport, const RecorderContext& context,
                                     const Clock& time, RecorderLog& log, IRecorderClaim& claim,
                                     boost::asio::any_io_executor executor)
    : source_(source),
      transcript_path_(transcript_path),
      state_(state),
      transport_(transport),
      context_(context),
      time_(time),
      log_(log),
      claim_(claim),
      executor_(std::move(executor)) {}

boost::asio::awaitable<void> RecorderTitleWork::ObserveAsync(const std::vector<std::string>& redacted,
                                                             OnceLog& parse_log, std::shared_ptr<void> keep_alive) {
  if (Main() && !state_.first_user_text && !state_.generated_title_posted) {
    // The scan goes before the batch because it reads from the top of the file, so an earlier user
    // text wins over one in these lines.
    if (state_.lines_processed > 0 && !state_.full_scan_done) co_await ScanFileForFirstUserTextAsync();
    for (size_t i = 0; !state_.first_user_text && i < redacted.size(); ++i) {
      if (auto text = TranscriptLineText::TryExtractUserText(redacted[i], source_.vendor, parse_log)) {
        TranscriptLineText::SetFirstUserText(state_, *text, log_);
      }
    }
    // The enclosing block is entered only while the text is unset, so its length is logged once.
    // keep_alive is copied here because the generation task below may still need it.
    if (state_.first_user_text) {
      log_.Log(recorder_log::kLogFirstUserText, Utf16Length(*state_.first_user_text));
      StartInitialTitleIfDue(keep_alive);
    }
  }
  CaptureTitleSignals(redacted);
  if (RecorderTitles::ShouldGenerateLlmTitle(&state_, source_.agent_id)) {
    log_.Log(recorder_log::kLogTitleTriggered, state_.title_attempts + 1, state_.event_count);
    // Flag and count change before the spawn, so the next batch already sees this attempt. With
    // title_attempts at 0 the log line says 1 and the count then becomes 1.
    state_.title_in_flight = true;
    ++state_.title_attempts;
    Completion<Done> done(executor_);
    state_.pending_title = done;
    // The lambda captures nothing and takes everything as parameters: a coroutine keeps its
    // parameters in its own frame, while captures would be lost with the temporary lambda.
    Spawn(executor_, "recorder title",
          [](RecorderTitleWork* self, std::shared_ptr<void>, Completion<Done> done) -> boost::asio::awaitable<void> {
            co_await self->GenerateTitleAsync(done);
          }(this, std::move(keep_alive), done));
  }
}

boost::asio::awaitable<void> RecorderTitleWork::ScanFileForFirstUserTextAsync() {
  log_.Log(recorder_log::kLogTitleScan);
  // The scan reads raw lines: each one is redacted before its text is taken,
  // so neither the title nor its log line sees a secret.
  auto scanned =
      co_await RunOnPool([path = transcript_path_, vendor = source_.vendor,
                          redaction_clock = &context_.redaction_clock]() -> Result<std::optional<std::string>> {
        auto reader = SharedLineReader::Open(path);
        if (!reader) return reader.error();
        GuardedRecorderLog quiet(nullptr);
        OnceLog parse_log(quiet);
        while (auto line = reader->Next()) {
          if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
          // A new budget for each line keeps one slow line from using up the time of those after
          // it.
          const RedactionBudget budget(*redaction_clock, RedactionBudget::kDefault);
          RedactionOutcome outcome =
              SecretRedactor::RedactLineWithOutcome(std::move(*line), budget, SecretPatterns::Main());
          // A line with a redaction loss is skipped, except for malformed input, which still goes
          // on to the text extraction.
          if (outcome.loss && outcome.loss != RedactionLossReason::kMalformedInput) continue;
          if (auto text = TranscriptLineText::TryExtractUserText(outcome.line, vendor, parse_log)) {
            return std::optional<std::string>(std::move(*text));
          }
        }
        // The loop also ends when reading fails, so the error is checked before reporting that no
        // user text was found.
        if (reader->error()) return *reader->error();
        return std::optional<std::string>();
      });
  // Set on failure too, so the file is scanned at most once; later batches are still searched for
  // the text.
  state_.full_scan_done = true;
  if (!scanned) {
    log_.Log(recorder_log::kLogTitleScanFailed, scanned.error().message);
  } else if (*scanned) {
    TranscriptLineText::SetFirstUserText(state_, **scanned, log_);
  }
}

void RecorderTitleWork::StartInitialTitleIfDue(std::shared_ptr<void> keep_alive) {
  // The user text and the real turn can arrive in either order, so an early call simply returns
  // and a later one sends. The flag is set before the send, so a failed send is not repeated.
  if (state_.initial_title_sent || !state_.first_user_text || !state_.real_turn_seen || !Main()) return;
  state_.initial_title_sent = true;
  std::string title = RecorderTitles::TruncateForTitle(state_.first_user_text, RecorderTitles::kInitialTitleLength);
  Spawn(executor_, "recorder initial title",
        [](RecorderTitleWork* self, std::shared_ptr<void>, std::string title) -> boost::asio::awaitable<void> {
          co_await self->SendInitialTitleAsync(std::move(title));
        }(this, std::move(keep_alive), std::move(title)));
}

void RecorderTitleWork::CaptureTitleSignals(const std::vector<std::string>& redacted) {
  if (!Main() || state_.generated_title_posted || redacted.empty()) return;
  for (const std::string& line : redacted) {
    if (TranscriptLineText::IsEvent(line, source_.vendor)) ++state_.event_count;
    if (!state_.first_assistant_text) {
      if (auto text = TranscriptLineText::TryExtractAssistantText(line, source_.vendor)) {
        // The cut is measured in UTF-16 units, not bytes, and the kept prefix is copied into the
        // state.
        state_.first_assistant_text = std::string(Utf16Prefix(*text, RecorderTitles::kAssistantTextLength));
        log_.Log(recorder_log::kLogFirstAssistantText, Utf16Length(*state_.first_assistant_text));
      }
    }
    // Once an automatic title is seen, later lines are no longer classified, so title_line_seen
    // stops changing as well.
    if (!state_.vendor_generated_title) {
      const int kind = TranscriptTitleLines::Classify(source_.vendor, source_.session_id, line);
      if (kind == TranscriptTitleLines::kAutomaticTitle) state_.vendor_generated_title = true;
      if (kind == TranscriptTitleLines::kOtherTitle) state_.title_line_seen = true;
    }
  }
}

// Handles only the latest attempt, since each new one replaces pending_title. An attempt that
// already ended without posting skips the wait but can still be handed off.
boost::asio::awaitable<void> RecorderTitleWork::FinishAsync(Clock::SteadyTime stop_time, bool server_stop_requested,
                                                            CancelSource& background, CancelToken cancel) {
  if (!state_.pending_title || state_.generated_title_posted) co_return;
  const bool connected = transport_.IsConnected();
  bool done = state_.pending_title->IsDone();
  if (!done) {
    const std::chrono::nanoseconds budget =
        RecorderTitles::ShutdownTitleBudget(connected, server_stop_requested, time_.SteadyNow() - stop_time);
    log_.Log(recorder_log::kLogTitleWait, SecondsF1(budget));
    done = co_await RecorderTitles::AwaitPendingTitleAsync(state_.pending_title, budget, time_, context_.beat, cancel);
    if (!done) background.Cancel();
  }
  // Asked after the wait, during which the claim may have been lost; a recorder without its claim
  // hands nothing off.
  if (claim_.HasLostClaim()) co_return;
  // The hand-off needs an unposted title plus a server-requested stop, a cancelled token, or a
  // transport down before or after the wait. For example, with the connection up throughout and
  // neither of the others, a title that is not ready is abandoned.
  if (state_.generated_title_posted ||
      (!server_stop_requested && !cancel.IsCancelled() && connected && transport_.IsConnected())) {
    if (!done) log_.Log(recorder_log::kLogTitleAbandoned);
    co_return;
  }
  log_.Log(recorder_log::kLogTitleHandedOff, done ? "not sent" : "not ready");
  context_.housekeeping.HandOffTitle(transcript_path_);
}

boost::asio::awaitable<void> RecorderTitleWork::SendInitialTitleAsync(std::string title) {
  if (claim_.HasLostClaim()) co_return;
  Result<void> sent = co_await transport_.SendTitleAsync(source_.session_id, title, CancelToken());
  if (sent) {
    log_.Log(recorder_log::kLogInitialTitleSent, title);
  } else {
    log_.Log(recorder_log::kLogInitialTitleFailed, sent.error().message);
  }
}

boost::asio::awaitable<void> RecorderTitleWork::GenerateTitleAsync(Completion<Done> done) {
  // The destructor completes `done` on every way out, including the early co_return, so
  // FinishAsync is not left waiting for its whole budget. It runs after title_in_flight is
  // cleared.
  struct Finish {
    Completion<Done>& done;
    ~Finish() { done.TrySet(Done{}); }
  } finish{done};
  try {
    std::optional<GeneratedTitle> title = co_await context_.housekeeping.GenerateTitleAsync(
        state_.first_user_text.value_or(""), state_.first_assistant_text, state_.background);
    if (!title) {
      log_.Log(recorder_log::kLogTitleUnusable, state_.title_attempts);
      // This return skips the reset at the end, so the flag is cleared here; left set, it would go
      // on marking an attempt as running.
      state_.title_in_flight = false;
      co_return;
    }
    // Stays empty when no cost was reported; a cost of 0.01234 is logged as "0.0123".
    char cost[32] = "";
    if (title->cost_usd) std::snprintf(cost, sizeof(cost), "%.4f", *title->cost_usd);
    log_.Log(recorder_log::kLogTitleUsage, title->model, title->input_tokens, title->output_tokens, cost);
    // Generation can take a while, so the claim is asked for again just before posting. When the
    // post fails, generated_title_posted stays false, which leaves the title open to a later
    // attempt or to the hand-off in FinishAsync.
    if (!claim_.HasLostClaim()) {
      Result<void> posted = co_await transport_.UpdateTitleAsync(source_.session_id, *title, CancelToken());
      if (posted) {
        log_.Log(recorder_log::kLogTitleGenerated, title->result);
        state_.generated_title_posted = true;
      } else {
        log_.Log(recorder_log::kLogTitleSendFailed, posted.error().message);
      }
    }
  } catch (const std::exception& failure) {
    // The exception ends here, so control still reaches the reset of title_in_flight below.
    log_.Log(recorder_log::kLogTitleFailed, failure.what());
  }
  state_.title_in_flight = false;
}

}  // namespace drav

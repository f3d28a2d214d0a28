#pragma once

// Test doubles of the recorder's collaborators: title runs that answer as
// scripted, a recorder log that keeps its lines (written from any thread),
// a server client that always answers with one HTTP client, a line
// redaction by a callable, and the title stores of tests that leave them
// out.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/shared.h"
#include "core/http/brindaval_server.h"
#include "core/repo/repo_instructions_reader.h"
#include "recording/canonical/capture_rule.h"
#include "recording/housekeeping/recorder_housekeeping.h"
#include "recording/housekeeping/session_titles.h"
#include "recording/recording_source.h"
#include "recording/redaction/transcript_capture.h"

namespace drav::testing_support {

// A capture decider that decides nothing: a line the capture rule leaves
// undecided stays so (and stops a replay).
class UndecidedCapture final : public LineCaptureDecider {
 public:
  LineCapture Decide(std::string_view, const CancelToken&) const override { return LineCapture::kUndecided; }
  std::string LostLine(std::string_view line) const override { return "lost: " + std::string(line); }
};

// Answers every title run with `title` (none: no usable title) and keeps
// the vendor and first prompt of each run.
class ScriptedSessionTitles final : public ISessionTitleGenerator {
 public:
  boost::asio::awaitable<std::optional<GeneratedTitle>> GenerateAsync(std::string first_user_text,
                                                                      std::optional<std::string>, std::string vendor,
                                                                      RecorderLog&, CancelToken) override {
    asked.push_back(vendor + ": " + first_user_text);
    if (!title) co_return std::nullopt;
    co_return GeneratedTitle{.result = *title};
  }
  std::optional<std::string> title;
  std::vector<std::string> asked;
};

// Finds no instruction files in any checkout.
class NoRepoInstructionsReader final : public IRepoInstructionsReader {
 public:
  boost::asio::awaitable<RepoInstructionsRead> ReadAsync(std::string, CancelToken) override {
    co_return RepoInstructionsRead::Not("no instruction files here");
  }
};

class LineLog final : public RecorderLog {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // How many lines start with `prefix`.
  size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FixedHttpClient final : public IBrindavalHttpClient {
 public:
  explicit FixedHttpClient(HttpClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<Result<AuthAttempt>> AttemptAsync(HttpClientName name, CancelToken) override {
    names.push_back(std::string(HttpClientNameText(name)));
    AuthAttempt attempt;
    attempt.client = client_;
    attempt.status = status;
    co_return attempt;
  }
  HttpClient ForBackground() override { return client_; }

  // The status every attempt reports, and the client names asked for.
  AuthStatus status = AuthAttempt{}.status;
  std::vector<std::string> names;

 private:
  HttpClient client_;
};

// A line redaction by `redact`, a callable that is safe on any thread.
template <class Call>
Shared<const ILineRedaction> RedactionBy(Call redact) {
  class By final : public ILineRedaction {
   public:
    explicit By(Call call) : call_(std::move(call)) {}
    RedactionOutcome Redact(std::string_view line, int) const override { return call_(line); }

   private:
    Call call_;
  };
  return MakeShared<By>(std::move(redact));
}

// No source keeps its title in a store of its own.
class NoHarnessTitleStores final : public IHarnessTitleStores {
 public:
  std::optional<Shared<const IHarnessTitleStore>> For(const RecordedSource&) const override { return std::nullopt; }
};

}  // namespace drav::testing_support

/*
 * Plays the hub side of a recorder: it takes connects, batches, titles, drains and detaches,
 * stores them in public fields, and answers from other fields the test sets beforehand. A connect
 * can be held, answered, failed or left hanging until cancelled, and a sent batch is acknowledged
 * with the next line number expected. Control flows the other way through the raise methods, which
 * post stop and reconnect events to the current subscribers on the given executor. That executor
 * therefore has to be running for the events to arrive. The housekeeping double completes each
 * step at once and yields no titles or child keys.
 */
#pragma once

// A recorder transport that records what the recorders send and answers as
// the test scripts it, and housekeeping that does nothing. Loop-only.

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"
#include "recording/recorder_housekeeping.h"
#include "recording/recorder_transport.h"

namespace drav::testing_support {

class RecordingTransportDouble : public ISilenceableRecorderTransport {
 public:
  // The default executor is empty and enough for tests that raise no events; posting an event to a
  // subscriber needs a real one.
  explicit RecordingTransportDouble(boost::asio::any_io_executor executor = {}) : executor_(std::move(executor)) {}

  // Set by the test alone: connecting, detaching and refused sends leave it unchanged.
  bool IsConnected() const override { return connected; }
  boost::asio::awaitable<Result<int32_t>> ConnectAsync(const RecordingSource& source, CancelToken cancel) override {
    // Noted before any hold, so a test can see that a connect has begun while it is still held.
    connects.push_back(source);
    // A held connect ignores its cancellation until the test lets it land.
    if (hold_connects) co_await hold_connects->Wait(CancelToken(), Event::AsioCancellation::kIgnored);
    if (connect_answers.empty()) co_return Result<int32_t>(0);
    Result<int32_t> answer = connect_answers.front();
    // The last answer stays in the queue. With 5 and then -1 scripted, the first connect returns
    // 5, and the second and later ones hang until cancelled.
    if (connect_answers.size() > 1) connect_answers.pop_front();
    // An error result skips this branch and is returned below as it is.
    if (answer && *answer < 0) {
      // A connect that never answers until cancelled.
      Event never(co_await boost::asio::this_coro::executor);
      // Nothing can set this local event, so only the cancel token ends the wait, and the outcome
      // is reported as cancelled without looking at what the wait returned.
      co_await never.Wait(cancel);
      co_return Error::Cancelled();
    }
    co_return answer;
  }
  boost::asio::awaitable<Result<int32_t>> SendBatchAsync(const TranscriptBatch& batch, CancelToken) override {
    // A refused batch is neither counted nor kept, so the totals cover accepted batches only.
    if (refuse_sends) co_return Error::Make(ErrorReason::kIo, "the hub is gone");
    lines_sent += batch.lines.size();
    if (keep_batches) batches.push_back(batch);
    // Without line numbers there is no next line to derive, so the answer is 0 even when an
    // acknowledgement is scripted.
    if (!batch.line_numbers || batch.line_numbers->empty()) co_return Result<int32_t>(0);
    // By default the whole batch is acknowledged: if its last line number is 7, the answer is 8.
    co_return Result<int32_t>(acked_next_line.value_or(batch.line_numbers->back() + 1));
  }
  // Goes with the canonical send below, which fails if it is called despite this answer.
  boost::asio::awaitable<Result<bool>> SupportsCanonicalAsync(CancelToken) override { co_return false; }
  boost::asio::awaitable<Result<CanonicalSendResult>> SendCanonicalBatchAsync(const CanonicalTranscriptBatch&,
                                                                             CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "canonical batches are not taken");
  }
  boost::asio::awaitable<Result<void>> SendTitleAsync(const std::string& session_id, const std::string& title,
                                                      CancelToken) override {
    titles.push_back(session_id + ":" + title);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> UpdateTitleAsync(const std::string& session_id, const GeneratedTitle& title,
                                                        CancelToken) override {
    // Generated titles share one list and format with the plain ones, so a test sees their
    // relative order but not which call brought them.
    titles.push_back(session_id + ":" + title.result);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> DrainCompleteAsync(const RecordingSource& source, CancelToken) override {
    drain_completes.push_back(source.Key());
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> DetachAsync(const RecordingSource& source, CancelToken) override {
    detaches.push_back(source.Key());
    co_return Result<void>();
  }
  boost::asio::awaitable<bool> SilenceAsync(const std::string& session_id) override {
    silenced.push_back(session_id);
    co_return silence_answer;
  }
  // Runs the work straight away in the caller's coroutine and passes its result through, ignoring
  // the session id and the token.
  boost::asio::awaitable<Result<void>> Carrying(const std::string&, CancelToken, CarriedCall work) override {
    co_return co_await work();
  }
  // Held in a set, so subscribing twice still delivers an event once, and one unsubscribe removes
  // it.
  void Subscribe(IRecorderTransportEvents& events) override { subscribers.insert(&events); }
  void Unsubscribe(IRecorderTransportEvents& events) override { subscribers.erase(&events); }

  // Raises the events as the hub link does: posted, each subscriber by itself.
  void RaiseStop(const std::string& key, const std::string& reason) {
    for (IRecorderTransportEvents* events : subscribers) {
      // Key and reason are captured by copy because the handler runs after this call may have
      // returned. It also captures this object, which must outlive the posted handlers.
      boost::asio::post(executor_, [this, events, key, reason] {
        // Looked up again when the handler runs: a subscriber may have left, and been destroyed,
        // since the post, and its pointer must not be used then.
        if (subscribers.contains(events)) events->OnStopRequested(key, reason);
      });
    }
  }
  void RaiseReconnected() {
    for (IRecorderTransportEvents* events : subscribers) {
      boost::asio::post(executor_, [this, events] {
        if (subscribers.contains(events)) events->OnReconnected();
      });
    }
  }

  bool connected = true;
  bool refuse_sends = false;
  Event* hold_connects = nullptr;  // holds each connect until set, when a test gives one
  // Off for a benchmark, which counts the lines only.
  bool keep_batches = true;
  // Counts accepted lines whether or not their batches are kept.
  size_t lines_sent = 0;
  // Connect answers in order, the last one repeated; -1 never answers.
  std::deque<Result<int32_t>> connect_answers;
  // When set, replaces the computed acknowledgement for each numbered batch, for instance to
  // acknowledge only part of one.
  std::optional<int32_t> acked_next_line;
  std::vector<RecordingSource> connects;
  std::vector<TranscriptBatch> batches;
  std::vector<std::string> titles;
  std::vector<std::string> drain_completes;
  std::vector<std::string> detaches;
  // Not owned: a subscriber has to unsubscribe before it is destroyed.
  std::set<IRecorderTransportEvents*> subscribers;
  // What silencing a session answers: every send of it in flight answered.
  bool silence_answer = true;
  std::vector<std::string> silenced;

 private:
  boost::asio::any_io_executor executor_;
};

// Housekeeping that does nothing.
class NoHousekeeping final : public IRecorderHousekeeping {
 public:
  boost::asio::awaitable<void> PrepareAsync(WatchState&, CancelToken) override { co_return; }
  boost::asio::awaitable<void> RefreshTranscriptAsync(std::string) override { co_return; }
  boost::asio::awaitable<void> BeforeDrainAsync(WatchState&, CancelToken) override { co_return; }
  boost::asio::awaitable<void> AfterDrainAsync(WatchState&, const std::string&, const std::vector<std::string>&,
                                               CancelToken) override {
    co_return;
  }
  boost::asio::awaitable<void> AfterFinalDrainAsync(WatchState&, const std::vector<std::string>&, Clock::SteadyTime,
                                                    CancelToken) override {
    co_return;
  }
  boost::asio::awaitable<std::optional<GeneratedTitle>> GenerateTitleAsync(std::string, std::optional<std::string>,
                                                                           CancelToken) override {
    // Same as a title run that found nothing usable.
    co_return std::nullopt;
  }
  void HandOffTitle(const std::string&) override {}
  std::vector<std::string> SpawnedChildKeys() const override { return {}; }
};

}  // namespace drav::testing_support

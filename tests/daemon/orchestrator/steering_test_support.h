/*
 * Input takes one of two paths: user, owner and dispatched text is recorded and written to the
 * child as a line, while keys, raw bytes and resizes are only recorded and so never come back as
 * output. Output is read from the child one line at a time, and exit state, waiting and
 * termination are passed on to it. A `Behaviour` fixed at the start selects how dispatched input
 * is answered. A test drives the runtime through the interface methods, then reads the public
 * vectors and counters. Held writes share one event, which the test sets when they may go on.
 */
#pragma once

// A hosted runtime over a real `cat` child for the steering tests: what is
// typed comes back as output lines, so a test sees what reached the child
// and how often. It records keys, raw bytes, resizes and compaction starts,
// and can hold a dispatched write until the test releases it.

#include <signal.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/process/managed_child_process.h"
#include "core/process/process_spawn.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav::steering_testing {

// A terminal runtime over `cat`; an agent made with `terminal` false is given
// no terminal role.
class EchoChildRuntime : public IHostedAgentRuntime,
                         public IAgentTerminal,
                         public std::enable_shared_from_this<EchoChildRuntime> {
 public:
  struct Behaviour {
    std::string vendor = "claude";
    bool terminal = true;
    std::string transport = "pty";
    // Dispatched input is admitted at once; its write waits for
    // ReleaseWrite.
    bool hold_dispatched_write = false;
    // The runtime refuses dispatched input (a full pending-turn queue).
    bool refuse_input = false;
    CompactionStart::Kind compaction = CompactionStart::Kind::kUnsupported;
  };

  // None when `cat` could not start.
  static std::optional<Shared<EchoChildRuntime>> Start(boost::asio::any_io_executor executor, const Clock& clock,
                                                       Behaviour behaviour) {
    // The child gets a stdin pipe because every echoed line, and the graceful stop, depends on it.
    auto child = ManagedChildProcess::Start(
        executor,
        SpawnRequest{.file_name = "/bin/cat", .args = {}, .environment = {}, .working_directory = {}, .pipe_stdin = true},
        clock, nullptr);
    if (!child) return std::nullopt;
    return MakeShared<EchoChildRuntime>(executor, std::move(*child), std::move(behaviour));
  }

  // Use Start rather than this constructor: a held write calls shared_from_this, which throws
  // std::bad_weak_ptr when no shared_ptr owns the object.
  EchoChildRuntime(boost::asio::any_io_executor executor, std::unique_ptr<ManagedChildProcess> child,
                   Behaviour behaviour)
      : executor_(executor), child_(std::move(child)), behaviour_(std::move(behaviour)), release_(executor) {}

  std::string Vendor() const override { return behaviour_.vendor; }
  std::string RuntimeTransport() const override { return behaviour_.transport; }
  int Pid() const override { return child_->Pid(); }
  bool HasExited() const override { return child_->HasExited(); }
  std::optional<int> ExitCode() const override { return child_->ExitCode(); }
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken) override { co_await child_->WaitForExitAsync(std::nullopt); }

  boost::asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken cancel) override {
    Result<std::optional<ChildLine>> line = co_await child_->ReadLineAsync(cancel);
    // A failed read and a read with no line both end the output as nullopt, so a reader cannot
    // tell them apart here.
    if (!line || !*line) co_return std::nullopt;
    co_return std::make_shared<const std::string>((*line)->text);
  }
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override {
    // Recorded before the write, so text stays in `typed` even when the write fails.
    typed.push_back(text);
    co_return co_await child_->WriteLineAsync(text);
  }
  boost::asio::awaitable<Result<void>> SendOwnerInputAsync(std::string text) override {
    owner_typed.push_back(text);
    co_return co_await child_->WriteLineAsync(text);
  }
  // There are three outcomes: an error when the input is refused, an already completed write when
  // nothing is held, and a pending write when it is held. For example, a refused call leaves one
  // more id in `dispatched` and nothing new in `typed`.
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                        json::Guid dispatch_id) override {
    dispatched.push_back(dispatch_id);
    if (behaviour_.refuse_input) {
      co_return Error::Make(RuntimeStartReason::kInputNotAdmitted, "the pending-turn queue is full");
    }
    if (!behaviour_.hold_dispatched_write) {
      typed.push_back(text);
      Result<void> written = co_await child_->WriteLineAsync(text);
      // Without holding, a failed write is returned as the error of the admission itself; in the
      // held case the call has already returned, so the error goes through the `InputWrite`.
      if (!written) co_return written.error();
      co_return std::optional<InputWrite>(InputWrite::Completed(executor_, Done{}));
    }
    InputWrite write(executor_);
    // The lambda captures nothing and takes its state as by-value parameters, which live in the
    // coroutine frame. Captures would belong to the temporary closure and dangle after the first
    // suspension. `self` keeps the runtime and its event alive while the write waits.
    Spawn(executor_, "held write", [](std::shared_ptr<EchoChildRuntime> self, std::string text, InputWrite write) -> boost::asio::awaitable<void> {
      co_await self->release_.Wait();
      // Recorded only after the release, so until then a test can see the id in `dispatched` while
      // the text is missing from `typed`.
      self->typed.push_back(text);
      Result<void> written = co_await self->child_->WriteLineAsync(text);
      write.TrySet(written ? Result<Done>(Done{}) : Result<Done>(written.error()));
    }(shared_from_this(), std::move(text), write));
    co_return std::optional<InputWrite>(write);
  }
  CompactionStart StartCompaction(json::Guid dispatch_id) override {
    (void)dispatch_id;
    ++compaction_starts;
    // The result is built from what the test stored beforehand in `compaction_write` and
    // `compaction_done`; values set after this call do not change a start already returned.
    // Nothing is sent to the child.
    CompactionStart start{.written = std::nullopt, .completed = compaction_done, .kind = behaviour_.compaction};
    if (compaction_write) start.written = compaction_write;
    return start;
  }
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string key) override {
    keys.push_back(key);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string bytes) override {
    raw.push_back(bytes);
    co_return Result<void>();
  }
  void Resize(uint16_t cols, uint16_t rows) override { sizes.emplace_back(cols, rows); }
  boost::asio::awaitable<bool> ResubmitAsync(std::function<bool()> still_wanted) override {
    // Asked before counting, so `resubmits` holds only the calls that were still wanted.
    if (!still_wanted()) co_return false;
    ++resubmits;
    co_return true;
  }
  boost::asio::awaitable<void> RequestGracefulStopAsync() override {
    ++graceful_requests;
    // `cat` exits by itself once it reads end of file on stdin, so closing the input is the whole
    // request and no signal is needed.
    child_->CloseInputNow();
    co_return;
  }
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override {
    co_await child_->WaitForExitAsync(limit);
  }
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override {
    // A missing grace is recorded as zero, so the vector does not distinguish nullopt from an
    // explicit zero; the child still receives the original value.
    terminate_graces.push_back(grace.value_or(std::chrono::nanoseconds::zero()));
    co_await child_->TerminateAsync(grace);
  }
  boost::asio::awaitable<void> DisposeAsync() override { co_await child_->DisposeAsync(); }

  // Lets held dispatched writes go on.
  void ReleaseWrite() { release_.Set(); }
  // Every later write fails (the child's stdin is closed).
  void CloseInput() { child_->CloseInputNow(); }

  std::vector<std::string> typed;
  std::vector<std::string> owner_typed;
  std::vector<json::Guid> dispatched;
  std::vector<std::string> keys;
  std::vector<std::string> raw;
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
  std::vector<std::chrono::nanoseconds> terminate_graces;
  std::optional<InputWrite> compaction_write;
  std::optional<Completion<Done>> compaction_done;
  int compaction_starts = 0;
  int resubmits = 0;
  int graceful_requests = 0;

 private:
  boost::asio::any_io_executor executor_;
  std::unique_ptr<ManagedChildProcess> child_;
  Behaviour behaviour_;
  Event release_;
};

}  // namespace drav::steering_testing

#pragma once

// The real pseudo-terminal process: a child forked on the spawner thread
// with a scrubbed environment and an argument vector (never a shell), its
// output read by the daemon's one pty reader, its exit watched without
// reaping.
// Coroutine members run on the one event loop.

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "daemon/pty/pty_child_group.h"
#include "daemon/pty/pty_process.h"
#include "daemon/pty/unix_pty_interop.h"
#include "daemon/pty/unix_pty_reader.h"
#include "daemon/pty/unix_spawner_thread.h"

namespace drav {

class UnixPtyProcess final : public IPtyProcess {
 public:
  // How long the end of output waits for the exit to become visible.
  static constexpr std::chrono::milliseconds kExitAfterHangUp{500};

  // Resolves, inspects and spawns the program. Errors: "not_found" (not on
  // PATH), "invalid" (the file cannot be run), "io" (a spawn step failed).
  // A launch that cannot be contained goes on after a warning on standard
  // error.
  static boost::asio::awaitable<Result<Shared<UnixPtyProcess>>> SpawnAsync(UnixSpawnerThread& spawner,
                                                                           Shared<UnixPtyReader> reader,
                                                                           const Clock& clock, PtySpawnOptions options);

  // Takes over a spawned child's master descriptor and starts reading it.
  UnixPtyProcess(int master_fd, pid_t pid, std::string start_identity, Shared<UnixPtyReader> reader,
                 const Clock& clock);
  // Without DisposeAsync: the group is killed and the reading ended; the
  // leader may stay a zombie.
  ~UnixPtyProcess() override;

  int32_t Pid() const override { return group_->Pid(); }
  bool HasExited() const override { return group_->HasExited(); }
  std::optional<int32_t> ExitCode() const override { return group_->ExitCode(); }
  std::optional<std::string> StartIdentity() const override;
  bool IsInputCooked() const override;
  boost::asio::awaitable<Result<std::optional<std::string>>> ReadOutputAsync(CancelToken cancel = {}) override;
  bool OutputWaiting() const override { return output_ && output_->QueuedBytes() > 0; }
  boost::asio::awaitable<Result<void>> WriteAsync(std::string bytes) override;
  void Resize(uint16_t cols, uint16_t rows) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::milliseconds> grace = std::nullopt) override;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::milliseconds> limit = std::nullopt) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // For tests and the orchestrator's bookkeeping.
  PtyChildGroup& Group() { return *group_; }
  bool ReaderCompleted() const { return output_->Completed(); }
  size_t ReaderQueuedBytes() const { return output_->QueuedBytes(); }

 private:
  // Mutable: a mode check takes a reference like any other use.
  mutable PtyMasterHandle master_;
  std::stop_source stop_;
  // Loop-side: cancels writes waiting for the terminal to take bytes.
  CancelSource disposing_;
  std::string start_identity_;
  const Clock& clock_;
  std::shared_ptr<PtyChildGroup> group_;
  // Read by the reader's thread, so it outlives the reading.
  std::unique_ptr<IPtyExitProbe> exit_probe_;
  std::unique_ptr<UnixPtyOutput> output_;
  std::atomic<bool> disposed_{false};
};

// The one IPtyProcessFactory: spawns on the daemon's spawner thread, and
// reads every terminal on its one reader.
class UnixPtyProcessFactory final : public IPtyProcessFactory {
 public:
  UnixPtyProcessFactory(UnixSpawnerThread& spawner, Shared<UnixPtyReader> reader, const Clock& clock)
      : spawner_(spawner), reader_(std::move(reader)), clock_(clock) {}
  boost::asio::awaitable<Result<Shared<IPtyProcess>>> SpawnAsync(PtySpawnOptions options) override;

 private:
  UnixSpawnerThread& spawner_;
  const Shared<UnixPtyReader> reader_;
  const Clock& clock_;
};

}  // namespace drav

/*
 * Lets an ordinary test body run coroutine operations on terminal children: Await drives the
 * fixture's loop until a task has its value, and the spawn and read helpers are built on it.
 * TrySpawn records each process that started, and TearDown disposes those before the scratch
 * directory is torn down.
 */
#pragma once

// A loop, a spawner thread and helpers to drive real pseudo-terminal
// children from a test. Every process spawned here is disposed at the end.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/clock.h"
#include "daemon/pty/unix_pty_process.h"
#include "daemon/pty/unix_spawner_thread.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/scratch_dir_test.h"

namespace drav::testing_support {

class PtyTest : public ScratchDirTest {
 protected:
  // A test may already have disposed a process itself, so a second disposal has to be harmless.
  void TearDown() override {
    for (const auto& process : spawned_) Run(process->DisposeAsync());
    spawned_.clear();
    ScratchDirTest::TearDown();
  }

  template <typename T>
  T Await(boost::asio::awaitable<T> task) {
    std::optional<T> value = AwaitInTest(io_, std::move(task));
    if (!value) throw std::runtime_error("the operation did not finish");
    return std::move(*value);
  }

  // Await keeps its answer in an optional, which cannot hold void, so the task is wrapped in one
  // that returns true.
  void Run(boost::asio::awaitable<void> task) {
    auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    Await(wrapped(std::move(task)));
  }

  // A failed spawn is handed back, not thrown, so a test can check its error.
  Result<Shared<UnixPtyProcess>> TrySpawn(PtySpawnOptions options) {
    if (options.working_directory.empty()) options.working_directory = root_.string();
    auto process = Await(UnixPtyProcess::SpawnAsync(spawner_, reader_, SystemClock(), std::move(options)));
    if (process) spawned_.push_back(*process);
    return process;
  }

  // /bin/sh -c `script`.
  std::shared_ptr<UnixPtyProcess> SpawnShell(const std::string& script, uint16_t cols = 80, uint16_t rows = 24) {
    PtySpawnOptions options;
    options.file = "/bin/sh";
    options.args = {"-c", script};
    options.cols = cols;
    options.rows = rows;
    auto process = TrySpawn(std::move(options));
    if (!process) throw std::runtime_error(process.error().message);
    return *process;
  }

  // Output until it ends; a read failure fails the test.
  std::string ReadAll(IPtyProcess& process) {
    std::string text;
    for (;;) {
      auto chunk = Await(process.ReadOutputAsync());
      if (!chunk) {
        ADD_FAILURE() << chunk.error().message;
        return text;
      }
      if (!chunk->has_value()) return text;
      text += **chunk;
    }
  }

  // Output until `needle` appeared (or the output ended).
  std::string ReadUntil(IPtyProcess& process, const std::string& needle, std::string text = {}) {
    // The whole text is searched each time, so a needle split over two chunks is found. Bytes read
    // past the needle are in the returned text and will not be read again.
    while (text.find(needle) == std::string::npos) {
      auto chunk = Await(process.ReadOutputAsync());
      if (!chunk || !chunk->has_value()) break;
      text += **chunk;
    }
    return text;
  }

  // Members are destroyed in reverse order: the processes go before the reader, the spawner thread
  // and the loop.
  boost::asio::io_context io_;
  UnixSpawnerThread spawner_;
  Shared<UnixPtyReader> reader_ = MakeShared<UnixPtyReader>();
  std::vector<std::shared_ptr<UnixPtyProcess>> spawned_;
};

}  // namespace drav::testing_support

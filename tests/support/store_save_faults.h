#pragma once

// A store's save run through the atomic writer with each of its file-system
// calls failed in turn, as SQLite's fault-injection loop does: the Nth call
// fails, for N = 1, 2, ... until a save makes no failing call. After every
// save the store's file reads back (by a fresh store) as the old state or
// the new one, never torn or empty, no temporary is left beside it, and the
// store never claims a save whose new state is not what reads back.

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.h"
#include "tests/support/faulty_atomic_write_calls.h"
#include "tests/support/runtime_test_files.h"

namespace drav::testing_support {

struct StoreSaveCase {
  std::string name;
  // Leaves the old state in `directory`, through the system's calls.
  std::function<void(const std::string& directory)> save_old;
  // Saves the new state through `calls`; whether the store reported success.
  std::function<bool(const std::string& directory, AtomicWriteCalls& calls)> save_new;
  // The state a fresh store reads from `directory`, as text ("" for none).
  std::function<std::string(const std::string& directory)> read_back;
  // The directory the store's file is written in, below `directory`.
  std::function<std::string(const std::string& directory)> file_directory;
};

// Names in `directory` that a writer's temporary would have (".tmp").
inline std::vector<std::string> TemporariesIn(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Runs the loop over `store`; one SCOPED_TRACE per failed call.
inline void RunSaveFaultLoop(const StoreSaveCase& store) {
  SCOPED_TRACE(store.name);
  std::string old_state;
  std::string new_state;
  {
    TempDir probe;
    store.save_old(probe.path());
    old_state = store.read_back(probe.path());
    ASSERT_TRUE(store.save_new(probe.path(), SystemAtomicWriteCalls()));
    new_state = store.read_back(probe.path());
  }
  // An empty old state is a store that had no file yet.
  ASSERT_FALSE(new_state.empty());
  ASSERT_NE(old_state, new_state);

  constexpr size_t kMaxCalls = 200;
  size_t failed_calls = 0;
  for (size_t call = 0; call < kMaxCalls; ++call) {
    TempDir dir;
    store.save_old(dir.path());
    FaultyAtomicWriteCalls calls({.call = call, .error = EIO});
    const bool reported_success = store.save_new(dir.path(), calls);
    if (!calls.injected()) {
      EXPECT_TRUE(reported_success) << "a save without a failing call";
      EXPECT_EQ(store.read_back(dir.path()), new_state);
      break;
    }
    ++failed_calls;
    const std::string& step = calls.steps().at(call);
    SCOPED_TRACE("call " + std::to_string(call + 1) + " (" + step + ") failed");
    const std::string state = store.read_back(dir.path());
    EXPECT_TRUE(state == old_state || state == new_state) << "read back: " << state;
    // The writer leaves the result of a failed directory close in place and
    // calls it written; any other failure must reach the store's caller.
    if (reported_success) EXPECT_EQ(state, new_state);
    if (step != "close directory") EXPECT_FALSE(reported_success);
    EXPECT_EQ(TemporariesIn(store.file_directory(dir.path())), std::vector<std::string>{});
  }
  EXPECT_GT(failed_calls, 0u) << "the save made no call through the calls it was given";
}

}  // namespace drav::testing_support

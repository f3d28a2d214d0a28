#pragma once

// Test doubles for capture runs (the recorder log that keeps its lines is
// tests/support's LineLog): a redaction clock whose reads move it by one
// step on the test's own thread and by another on every other thread (the
// shared pool), so that a line's
// first attempt and its retry can run out of time independently. Reads on
// other threads can be held at a gate, so a retry stays running until the
// test lets it go, or made to throw.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recording/recording_source.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"

namespace drav::testing_support {

class ThreadStepClock final : public ManualClock {
 public:
  ThreadStepClock() : owner_(std::this_thread::get_id()) {}

  SteadyTime SteadyNow() const override {
    auto* self = const_cast<ThreadStepClock*>(this);
    if (std::this_thread::get_id() == owner_) {
      self->Advance(owner_step_.load());
    } else {
      {
        std::unique_lock lock(gate_mutex_);
        ++pool_reads_waiting_;
        gate_changed_.notify_all();
        gate_changed_.wait(lock, [&] { return gate_open_; });
        --pool_reads_waiting_;
      }
      if (pool_throws_.load()) throw std::runtime_error("pattern engine broke");
      self->Advance(pool_step_.load());
    }
    return ManualClock::SteadyNow();
  }

  void SetOwnerStep(std::chrono::nanoseconds step) { owner_step_ = step; }
  void SetPoolStep(std::chrono::nanoseconds step) { pool_step_ = step; }
  void SetPoolThrows(bool throws) { pool_throws_ = throws; }
  void CloseGate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = false;
  }
  void OpenGate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = true;
    gate_changed_.notify_all();
  }
  bool PoolReadWaiting() const {
    std::lock_guard lock(gate_mutex_);
    return pool_reads_waiting_ > 0;
  }

 private:
  std::thread::id owner_;
  std::atomic<std::chrono::nanoseconds> owner_step_{std::chrono::nanoseconds(0)};
  std::atomic<std::chrono::nanoseconds> pool_step_{std::chrono::nanoseconds(0)};
  std::atomic<bool> pool_throws_ = false;
  mutable std::mutex gate_mutex_;
  mutable std::condition_variable gate_changed_;
  bool gate_open_ = true;
  mutable int pool_reads_waiting_ = 0;
};

}  // namespace drav::testing_support

#pragma once

// The atomic writer's file-system calls with one of them made to fail, as
// SQLite's test VFS does: every other call reaches the system. Or with one
// of them held, as a slow disk would hold it: the writer's thread waits in
// the call until the test releases it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/atomic_write.h"

namespace drav::testing_support {

class FaultyAtomicWriteCalls final : public AtomicWriteCalls {
 public:
  // How the chosen call fails: with an errno, or (a write) by writing only
  // half of what it was given, which is no failure at all.
  struct Fault {
    size_t call = 0;  // index into steps(), counted from 0
    int error = EIO;
    bool short_write = false;
  };

  FaultyAtomicWriteCalls() = default;
  explicit FaultyAtomicWriteCalls(Fault fault) : fault_(fault) {}

  // Fails every call of `step` with `error` until Heal().
  static FaultyAtomicWriteCalls FailingEvery(std::string step, int error = EIO) {
    FaultyAtomicWriteCalls calls;
    calls.every_ = std::move(step);
    calls.every_error_ = error;
    return calls;
  }
  void Heal() { every_.reset(); }

  // Holds the next call of `step` before it reaches the system, until
  // Release(); only one call, later ones go through.
  void HoldNext(std::string step) { held_ = std::make_shared<HeldCall>(std::move(step)); }
  // Whether the held call was made and is waiting for its release.
  bool Holding() const { return held_ && held_->waiting.load(); }
  void Release() {
    if (held_ && !held_->released.exchange(true)) held_->release.set_value();
  }
  // How many calls of `step` were made so far.
  size_t Count(std::string_view step) const {
    size_t count = 0;
    for (const std::string& made : steps_) count += made == step ? 1 : 0;
    return count;
  }

  // The calls made so far, by step: "open", "fchmod", "write", "fsync",
  // "close", "rename", "unlink", and "open directory", "fsync directory",
  // "close directory" for the directory sync.
  const std::vector<std::string>& steps() const { return steps_; }
  bool injected() const { return injected_; }

  int Open(const char* path, int flags, mode_t mode) override {
    const bool directory = (flags & O_DIRECTORY) != 0;
    if (Fails(directory ? "open directory" : "open")) return -1;
    int fd = ::open(path, flags, mode);
    if (fd >= 0 && directory) directories_.insert(fd);
    return fd;
  }
  int Fchmod(int fd, mode_t mode) override { return Fails("fchmod") ? -1 : ::fchmod(fd, mode); }
  ssize_t Write(int fd, const void* data, size_t size) override {
    if (Fails("write")) {
      if (!fault_->short_write) return -1;
      return ::write(fd, data, size / 2);
    }
    return ::write(fd, data, size);
  }
  int Fsync(int fd) override {
    return Fails(directories_.contains(fd) ? "fsync directory" : "fsync") ? -1 : ::fsync(fd);
  }
  int Close(int fd) override {
    const bool directory = directories_.erase(fd) > 0;
    // A failed close has still released the descriptor, as close(2) does.
    const int closed = ::close(fd);
    return Fails(directory ? "close directory" : "close") ? -1 : closed;
  }
  int Rename(const char* from, const char* to) override { return Fails("rename") ? -1 : ::rename(from, to); }
  int Unlink(const char* path) override { return Fails("unlink") ? -1 : ::unlink(path); }

 private:
  // One call made on the writer's thread, waited for on the test's.
  struct HeldCall {
    explicit HeldCall(std::string step) : step(std::move(step)), go(release.get_future().share()) {}
    const std::string step;
    std::promise<void> release;
    const std::shared_future<void> go;
    std::atomic<bool> taken = false;
    std::atomic<bool> waiting = false;
    std::atomic<bool> released = false;
  };

  bool Fails(const char* step) {
    if (held_ && held_->step == step && !held_->taken.exchange(true)) {
      held_->waiting = true;
      held_->go.wait();
      held_->waiting = false;
    }
    steps_.emplace_back(step);
    if (every_ && *every_ == step) {
      injected_ = true;
      errno = every_error_;
      return true;
    }
    if (!fault_ || fault_->call != steps_.size() - 1) return false;
    injected_ = true;
    if (!fault_->short_write) errno = fault_->error;
    return true;
  }

  std::optional<Fault> fault_;
  std::optional<std::string> every_;
  int every_error_ = EIO;
  std::vector<std::string> steps_;
  std::set<int> directories_;
  bool injected_ = false;
  std::shared_ptr<HeldCall> held_;
};

}  // namespace drav::testing_support

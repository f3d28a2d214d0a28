#pragma once

// Holds back from a process's parent the report of its end: the test seizes
// the process as its tracer, so that once it dies it is a zombie only the
// test can see, and its parent learns of its end (its pidfd reads ready, but
// waitid finds nothing) only when the test releases it. This plants "killed,
// but not yet ended as far as its parent can tell" for as long as a test
// needs it.

#include <sys/types.h>

namespace drav::testing_support {

class ExitReportHold {
 public:
  // Seizes `pid`, which must be a descendant of the test process running as
  // the same user; it runs on undisturbed.
  explicit ExitReportHold(pid_t pid);
  // Releases a process that died meanwhile; one that still runs is let go
  // with the test process's exit.
  ~ExitReportHold();
  ExitReportHold(const ExitReportHold&) = delete;
  ExitReportHold& operator=(const ExitReportHold&) = delete;

  // False when the process could not be seized (its errno in `error()`).
  bool Seized() const { return seized_; }
  int error() const { return error_; }
  // True once the held process died; its parent has not been told.
  bool Died() const;
  // Passes the end on to the parent, which can reap it from then on.
  void Release();

 private:
  const pid_t pid_;
  bool seized_ = false;
  bool released_ = false;
  int error_ = 0;
};

}  // namespace drav::testing_support

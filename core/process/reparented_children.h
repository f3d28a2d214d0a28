#pragma once

// Orphans of our children. A child subreaper adopts every process whose
// parent exits below it, instead of the init process, so that a grandchild
// that left its group and its session (setsid) can still be found once its
// parent is gone. The adopted ones are the children we did not start
// (OwnChildren): they are reaped when they exit, and a run that ends kills
// those that carry its mark, with their trees. Nothing here ever reaps a
// child we started, and nothing waits for "any child".

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace drav {

// A random token that a child started under it, and every descendant that
// keeps its environment, carries in kVariable; it names the run the process
// belongs to after the child itself exited.
class RunMark {
 public:
  static constexpr std::string_view kVariable = "DRAV_RUN_MARK";

  static RunMark New();
  const std::string& Value() const { return value_; }
  // `environment` ("NAME=value" entries) with the mark set, in place of a
  // mark it held.
  void ApplyTo(std::vector<std::string>& environment) const;

 private:
  explicit RunMark(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

class ReparentedChildren {
 public:
  struct Sweep {
    size_t reaped = 0;
    // Adopted children still running.
    size_t running = 0;
  };

  // Makes this process a child subreaper; the system's reason on failure.
  static std::error_code Adopt();
  // Whether this process is a child subreaper now.
  static bool Adopting();

  // Reaps the adopted children that have exited. Nothing while not adopting.
  static Sweep ReapExited();

  struct MarkedSweep {
    // The killed children (pid, start token).
    std::vector<std::pair<pid_t, std::string>> killed;
    // Adopted children that could not be told yet: running without an
    // environment in place (in the middle of an exec or of their exit), or
    // exited, so that what they left may be ours only since the listing.
    // Another sweep, once the exited are reaped, tells.
    size_t unsettled = 0;
  };

  // The adopted children an earlier sweep of the same end of a run read
  // with an empty environment whose end was in place. An exec copies the new
  // image's environment in before it sets the end: read then, a process
  // shows none, as one that holds none does. The first such look is
  // unsettled; a later sweep's tells.
  using EmptyEnvironments = std::set<pid_t>;

  // Kills every running adopted child whose environment holds `mark`, with
  // its tree; reaping them is left to ReapExited. Nothing while not
  // adopting.
  static MarkedSweep KillMarked(std::string_view mark);
  // The same, one of several sweeps that share `seen_empty`.
  static MarkedSweep KillMarked(std::string_view mark, EmptyEnvironments& seen_empty);
};

}  // namespace drav

#pragma once

// The checkouts this daemon process has begun to cut and not removed since.
// The start-up sweep removes what earlier runs left behind; the control
// socket takes spawns before that sweep has run, and a checkout cut for one
// meanwhile carries the same "being made" marker as one a killed run never
// finished, so the sweep passes over every checkout named here. Paths are
// kept as PhysicalPath gives them, so any spelling of a checkout finds it.
// Used on the loop.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

class CheckoutsOfThisRun {
 public:
  // From before anything is made at `path`.
  void Add(std::string_view path);
  // Once the checkout is gone, or its creation failed.
  void Remove(std::string_view path);
  // Physical paths, in the form the sweep's active paths take.
  std::vector<std::string> Paths() const;

 private:
  std::set<std::string> paths_;
};

}  // namespace drav

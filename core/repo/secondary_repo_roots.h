#pragma once

// The other repository roots a session touched besides its own, in the
// order first seen, never more than the capacity.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

class SecondaryRepoRoots {
 public:
  static constexpr size_t kCapacity = 8;

  SecondaryRepoRoots(std::optional<std::string> primary_root, size_t capacity = kCapacity)
      : primary_root_(std::move(primary_root)), capacity_(capacity) {}

  // Adds the repository root of `directory`; false when it has none, is the
  // primary root, is already held, or the set is full.
  bool Add(std::string_view directory);
  // For vendor "claude" only, while the set is not full: adds the
  // repository root of the directory of each file a tool call of the
  // transcript line changes (reads are ignored), until the set is full.
  void OnLine(std::string_view vendor, std::string_view line);
  bool IsFull() const { return roots_.size() >= capacity_; }
  const std::vector<std::string>& Roots() const { return roots_; }

 private:
  std::optional<std::string> primary_root_;
  size_t capacity_;
  std::vector<std::string> roots_;
};

}  // namespace drav

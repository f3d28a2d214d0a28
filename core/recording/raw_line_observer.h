#pragma once

// What a recorder hands each drain pass's raw lines to, besides its own
// parsing: a reader of one vendor's side records kept in the lines.

#include <string>
#include <string_view>
#include <vector>

namespace drav {

class IRawLineObserver {
 public:
  virtual ~IRawLineObserver() = default;
  virtual void Observe(const std::vector<std::string_view>& lines) const = 0;
};

}  // namespace drav

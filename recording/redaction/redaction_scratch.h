#pragma once

// The buffers of one line's redaction, pooled per thread so that a line
// that needs no change allocates nothing once the pool is warm. They held
// line content, so they are cleared when given back.

#include <string>
#include <string_view>

#include "core/base/utf16_text.h"
#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

struct RedactionScratch {
  // Unescaped JSON strings (the reader's).
  std::string json_text;
  // The current name or value as UTF-16.
  std::u16string units;
  // A replacement as UTF-8.
  std::string utf8;
  // The rewritten line (the writer's).
  std::string output;

  Text16 Units(std::string_view text) {
    units.clear();
    AppendUtf16(units, text);
    if (units.size() > units_used_) units_used_ = units.size();
    return units;
  }
  std::string_view Utf8(std::u16string_view text) {
    utf8.clear();
    AppendUtf8(utf8, text);
    if (utf8.size() > utf8_used_) utf8_used_ = utf8.size();
    return utf8;
  }
  // Zeroes what was used and lets go of buffers grown large.
  void Clear();

  // Takes this thread's scratch (or a fresh one while it is taken) and gives
  // it back cleared.
  class Lease {
   public:
    Lease();
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    RedactionScratch& operator*() { return *scratch_; }
    RedactionScratch* operator->() { return scratch_; }

   private:
    RedactionScratch* scratch_;
    bool pooled_;
  };

 private:
  size_t units_used_ = 0;
  size_t utf8_used_ = 0;
};

}  // namespace drav

#include "recording/redaction/redaction_scratch.h"

#include <algorithm>

namespace drav {
namespace {

// Buffers above this size are released rather than kept.
constexpr size_t kKeepBytes = 64 * 1024;

template <class String>
void Wipe(String& text, size_t used) {
  std::fill(text.data(), text.data() + std::min(used, text.size()), typename String::value_type{});
  if (text.capacity() * sizeof(typename String::value_type) > kKeepBytes) {
    String().swap(text);
  } else {
    text.clear();
  }
}

thread_local RedactionScratch pooled_scratch;
thread_local bool pooled_taken = false;

}  // namespace

void RedactionScratch::Clear() {
  // The reader and writer leave their buffers' sizes at what they used.
  Wipe(json_text, json_text.size());
  Wipe(output, output.size());
  units.resize(std::max(units.size(), units_used_));
  Wipe(units, units_used_);
  utf8.resize(std::max(utf8.size(), utf8_used_));
  Wipe(utf8, utf8_used_);
  units_used_ = 0;
  utf8_used_ = 0;
}

RedactionScratch::Lease::Lease() : pooled_(!pooled_taken) {
  if (pooled_) {
    pooled_taken = true;
    scratch_ = &pooled_scratch;
  } else {
    scratch_ = new RedactionScratch();
  }
}

RedactionScratch::Lease::~Lease() {
  scratch_->Clear();
  if (pooled_) {
    pooled_taken = false;
  } else {
    delete scratch_;
  }
}

}  // namespace drav

#pragma once

// The string escaping of a writer's output: string content written
// conservatively or relaxed, each byte that is not UTF-8 written as U+FFFD
// (and remembered), with the widest scans the processor has.

#include "core/json/json.h"
#include "core/json/output_buffer.h"

namespace drav::json {

class ContentEscaper {
 public:
  explicit ContentEscaper(Escaping escaping) : escaping_(escaping) {}

  Escaping escaping() const { return escaping_; }
  bool relaxed() const { return escaping_ == Escaping::kRelaxed; }
  // Whether content escaped so far held bytes that are not UTF-8.
  bool replaced_invalid_utf8() const { return replaced_invalid_utf8_; }

  // Writes string content to `out` escaped by the output's rules, from s up
  // to `end` (no quotes). With kCanonicalSource the content is a raw
  // element's (escaped canonically) and runs to its closing quote, up to
  // `end` at most; the answer is where the content stopped (past that
  // quote).
  template <bool kCanonicalSource>
  const unsigned char* Escape(OutputBuffer& out, const unsigned char* s, const unsigned char* end);

 private:
  // The escaping is a parameter of the loop, so that its table and its
  // stop test are constants there; so is the width of its scans (AVX2
  // where the processor has it, in a copy of the loop built for it).
  template <bool kCanonicalSource, bool kRelaxed, bool kWide>
  const unsigned char* EscapeFor(OutputBuffer& out, const unsigned char* s, const unsigned char* end);
  template <bool kCanonicalSource, bool kRelaxed>
  const unsigned char* EscapeWide(OutputBuffer& out, const unsigned char* s, const unsigned char* end);

  Escaping escaping_;
  bool replaced_invalid_utf8_ = false;
};

}  // namespace drav::json

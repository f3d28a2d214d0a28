#pragma once

// Which transcript lines are projected at all: a line's capture (kept,
// lost, or to be decided by redacting it under a time budget), and the
// recognition of the capture-loss records that stand in for lost lines.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/async/cancellation.h"

namespace drav {

enum class LineCapture { kKept = 0, kLost = 1, kUndecided = 2 };

// Decides an undecided line (the recorder redacts it under its budget).
class LineCaptureDecider {
 public:
  virtual ~LineCaptureDecider() = default;
  virtual LineCapture Decide(std::string_view line, const CancelToken& cancel) const = 0;
  // The capture-loss record that stands in for a kept line the canonical
  // path cannot hold (it nests deeper than a projection reads): the marker
  // of a line lost as malformed input, with the line's sizes.
  virtual std::string LostLine(std::string_view line) const = 0;
};

struct CaptureRule {
  // Lines up to this many UTF-8 bytes are kept without asking.
  static constexpr size_t kKeptBytes = 699'050;
  // Lines over this many bytes are lost.
  static constexpr size_t kMaxBytes = 4'194'304;
  // An object or array starting this deep (the top level is 0) is unreadable.
  static constexpr int kMaxDepth = 1000;

  static LineCapture Of(std::string_view line);
  // Reads the line as JSON token by token, decoding every name and string;
  // false on any JSON error or nesting past kMaxDepth. An empty line is
  // readable.
  static bool Readable(std::string_view line, size_t utf8_bytes);
  // Whether a readable line has containers nested more than `depth` deep
  // (the top-level container is the first).
  static bool NestsDeeperThan(std::string_view line, int depth);
};

struct CaptureLossLine {
  // A line whose top-level object has "type" "drav_capture_loss",
  // "redacted_oversize_line" or "redacted_unparsable_line". Lines without
  // one of these words are never parsed.
  static bool Is(std::string_view line);
};

}  // namespace drav

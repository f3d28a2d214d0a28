#pragma once

// Reads the complete JSON lines that writers appended to a file since the
// last read, with the byte offset of each. Only whole lines (ending in a line
// feed) are consumed, so a line still being written is never returned in
// pieces. One reader uses a JsonlTail at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

enum class TailStatus {
  kOk = 0,       // read from the offset
  kReset = 1,    // the file was shorter than the offset: read from its start
  kMissing = 2,  // the file or its directory does not exist
  kFailed = 3,   // the file could not be read for another reason
};

struct TailRead {
  std::vector<std::string> lines;  // complete, non-blank, UTF-8
  TailStatus status = TailStatus::kOk;
  std::optional<std::string> failure;       // the error's message when kFailed
  std::vector<int64_t> line_start_offsets;  // absolute offset of each line
  std::optional<int64_t> snapshot_length;   // the length read; none when missing or failed
  bool operator==(const TailRead&) const = default;
};

class JsonlTail {
 public:
  explicit JsonlTail(std::string path) : path_(std::move(path)) {}

  TailRead ReadAppended();

  // The lines of `bytes` that end in a line feed, without the line feed and
  // one carriage return before it; blank lines are skipped. `consumed` is the
  // position after the last line feed (0 without one); each returned line's
  // start, plus `base_offset`, is appended to `offsets`.
  static std::vector<std::string> SplitCompleteLines(std::string_view bytes, size_t& consumed,
                                                     std::vector<int64_t>& offsets, int64_t base_offset);
  // Empty, or only spaces, tabs and carriage returns.
  static bool IsBlank(std::string_view bytes);

  const std::string& path() const { return path_; }
  int64_t offset() const { return offset_; }

 private:
  std::string path_;
  int64_t offset_ = 0;
};

}  // namespace drav

#include "recording/canonical/capture_rule.h"

#include <array>
#include <string>

#include "core/json/reader.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

namespace {

constexpr std::array<std::string_view, 3> kLossTypes = {"drav_capture_loss", "redacted_oversize_line",
                                                        "redacted_unparsable_line"};

// Whether one of the loss types occurs in the line, in one pass: each of
// them has its first underscore right after "drav" or "redacted", so every
// occurrence is found at an underscore.
bool HasLossMarker(std::string_view line) {
  for (size_t at = line.find('_'); at != std::string_view::npos; at = line.find('_', at + 1)) {
    const std::string_view before = line.substr(0, at);
    const std::string_view rest = line.substr(at);
    for (std::string_view type : kLossTypes) {
      const size_t prefix = type.find('_');
      if (before.ends_with(type.substr(0, prefix)) && rest.starts_with(type.substr(prefix))) return true;
    }
  }
  return false;
}

// Reads one JSON value token by token, decoding every name and string;
// false on any JSON error or a container nested more than `max_depth` deep.
// Read as the redactor reads a line: a lone surrogate escape is U+FFFD.
bool ReadsToTheEnd(std::string_view text, int max_depth) {
  json::Options options = json::VendorInputOptions();
  options.max_depth = max_depth;
  thread_local std::string scratch;
  json::Reader reader(text, options, scratch);
  // Names and strings are unescaped and validated as the reader meets them.
  for (;;) {
    if (!reader.Read()) return false;
    if (reader.depth() == 0 && reader.token() != json::Token::kBeginObject &&
        reader.token() != json::Token::kBeginArray) {
      break;
    }
    if (reader.depth() == 0 && (reader.token() == json::Token::kEndObject || reader.token() == json::Token::kEndArray)) {
      break;
    }
  }
  return reader.Finish();
}

}  // namespace

LineCapture CaptureRule::Of(std::string_view line) {
  // std::string_view holds UTF-8 already: its size is the byte count.
  const size_t bytes = line.size();
  if (bytes > kMaxBytes || !Readable(line, bytes)) return LineCapture::kLost;
  return bytes <= kKeptBytes ? LineCapture::kKept : LineCapture::kUndecided;
}

bool CaptureRule::Readable(std::string_view line, size_t utf8_bytes) {
  if (line.empty() || utf8_bytes == 0) return true;
  return ReadsToTheEnd(line.substr(0, utf8_bytes), kMaxDepth);
}

bool CaptureRule::NestsDeeperThan(std::string_view line, int depth) {
  return !line.empty() && !ReadsToTheEnd(line, depth) && Readable(line, line.size());
}

bool CaptureLossLine::Is(std::string_view line) {
  if (!HasLossMarker(line)) return false;
  auto document = JsonDocument::View(line);
  if (!document) return false;
  const JsonNode root = document->Root();
  if (root.kind() != JsonNode::Kind::kObject) return false;
  const std::optional<std::string> type = JsonElementExtensions::Str(root, "type");
  if (!type) return false;
  for (std::string_view loss : kLossTypes) {
    if (*type == loss) return true;
  }
  return false;
}

}  // namespace drav

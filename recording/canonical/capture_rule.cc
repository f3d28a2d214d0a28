#include "recording/canonical/capture_rule.h"

#include <string.h>

#include <array>
#include <string>

#include "core/json/reader.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

namespace {

constexpr std::array<std::string_view, 3> kLossTypes = {"drav_capture_loss", "redacted_oversize_line",
                                                        "redacted_unparsable_line"};

}  // namespace

LineCapture CaptureRule::Of(std::string_view line) {
  // std::string_view holds UTF-8 already: its size is the byte count.
  const size_t bytes = line.size();
  if (bytes > kMaxBytes || !Readable(line, bytes)) return LineCapture::kLost;
  return bytes <= kKeptBytes ? LineCapture::kKept : LineCapture::kUndecided;
}

bool CaptureRule::Readable(std::string_view line, size_t utf8_bytes) {
  if (line.empty() || utf8_bytes == 0) return true;
  json::Options options = json::ContextOptions();
  options.max_depth = kMaxDepth;
  thread_local std::string scratch;
  json::Reader reader(line.substr(0, utf8_bytes), options, scratch);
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

bool CaptureLossLine::Is(std::string_view line) {
  bool marked = false;
  for (std::string_view type : kLossTypes) {
    if (::memmem(line.data(), line.size(), type.data(), type.size()) != nullptr) {
      marked = true;
      break;
    }
  }
  if (!marked) return false;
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

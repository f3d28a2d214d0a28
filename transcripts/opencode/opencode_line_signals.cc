#include "transcripts/opencode/opencode_line_signals.h"

#include <utility>

#include "transcripts/harness_title_text.h"
#include "transcripts/opencode/opencode_title_line.h"

namespace drav {

const OpenCodeLineSignals& OpenCodeLineSignals::Instance() {
  static const OpenCodeLineSignals instance;
  return instance;
}

std::shared_ptr<const LineSignals> OpenCodeLineSignals::Read(std::string_view line,
                                                             const std::optional<std::string>& session_id,
                                                             const std::optional<std::string>& agent_id) const {
  (void)session_id;
  if (agent_id || line.find("\"session_title\"") == std::string_view::npos) return LineSignals::Empty();
  Result<JsonDocument> document = JsonDocument::View(line);
  if (!document) return LineSignals::Empty();
  const JsonMembers root(*document);
  if (JsonElementExtensions::Str(root, "type") != "session_title") return LineSignals::Empty();
  const std::optional<std::string> raw = JsonElementExtensions::Str(root, "title");
  std::optional<std::string> title =
      HarnessTitleText::Normalize(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  if (!title || OpenCodeTitleLine::IsPlaceholder(*title)) return LineSignals::Empty();
  auto signals = std::make_shared<LineSignals>();
  signals->title = TitleSighting{.kind = "rename", .title = std::move(title), .own_time = Time(root), .legacy = false};
  return signals;
}

std::optional<json::DateTimeOffset> OpenCodeLineSignals::Time(const JsonMembers& root) {
  const std::optional<int64_t> ms = JsonElementExtensions::Num(root, "time");
  return ms ? FromUnixMilliseconds(*ms) : std::nullopt;
}

std::optional<json::DateTimeOffset> OpenCodeLineSignals::FromUnixMilliseconds(int64_t ms) {
  constexpr int64_t kMinMs = -62'135'596'800'000;
  constexpr int64_t kMaxMs = 253'402'300'799'999;
  if (ms < kMinMs || ms > kMaxMs) return std::nullopt;
  return json::DateTimeOffset{json::DateTimeOffset::kUnixEpochTicks + ms * 10'000, 0};
}

}  // namespace drav

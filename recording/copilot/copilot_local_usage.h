#pragma once

// The usage lines of a VS Code Copilot chat. Its transcript holds the
// conversation but no usage; the chat's log holds each request's tokens,
// model and credits. While a drain builds a batch of such a transcript, the
// due lines are added to it: a "session.usage_record" line per completed
// request with output tokens and a model (numbered 1500000001 + slot), a
// "drav.vscode_request_credits" line per request with credits (1700000001 +
// slot). Ids and numbers depend on the request alone, so a batch that was
// not acknowledged is followed by the same lines again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/harness/copilot/copilot_local_usage_state.h"
#include "core/harness/copilot/vscode_chat_session_log.h"
#include "core/json/values.h"

namespace drav {

class OnceLog;
struct CopilotRecorderState;

struct CopilotLocalUsageLines {
  std::vector<std::string> lines;
  std::vector<int32_t> line_numbers;
  std::vector<std::string> request_ids;
  std::vector<std::pair<std::string, int64_t>> credits;
  bool operator==(const CopilotLocalUsageLines&) const = default;
};

struct CopilotLocalUsage {
  static constexpr int32_t kUsageLineBase = 1500000001;
  static constexpr int32_t kCreditsLineBase = 1700000001;
  static constexpr uint32_t kSlots = 200000000;

  // Adds the due lines of the chat's log to the ends of `lines` and
  // `line_numbers` and stages them; creates the recording's state once the
  // log is found. The log is read on the pool. Problems go to `log`.
  static boost::asio::awaitable<void> AppendAsync(CopilotRecorderState& state, std::vector<std::string>& lines,
                                                  std::vector<int32_t>& line_numbers, const std::string& transcript_path,
                                                  const std::string& session_id, OnceLog& log);

  // The lines due for `session`, requests in order (the first of an id
  // counts), a request's usage line before its credits line.
  static CopilotLocalUsageLines Build(std::string_view session_id, const VsCodeChatSession& session,
                                      const std::set<std::string, std::less<>>& sent_ids,
                                      const std::map<std::string, int64_t, std::less<>>& sent_credits);

  static std::string UsageRecordLine(std::string_view s, std::string_view request_id, std::string_view model,
                                     int64_t output_tokens);
  static std::string CreditsLine(std::string_view s, std::string_view request_id, int64_t billionths);
  // The text-hash id: the XXH3-128 digest of the text as a GUID.
  static json::Guid Id(std::string_view text);
  static uint32_t Slot(std::string_view request_id);
  // The credits in billionths, scaled in decimal from the shortest text that
  // reads back as `credits`, halves away from zero; none beyond 64 bits.
  static std::optional<int64_t> Billionths(double credits);
};

}  // namespace drav

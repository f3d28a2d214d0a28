#include "recording/copilot/copilot_local_usage.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <limits>
#include <map>
#include <set>

#include "core/async/thread_pool.h"
#include "core/harness/copilot/copilot_paths.h"
#include "core/json/writer.h"
#include "recording/copilot/copilot_recorder_state.h"
#include "recording/recorder_beats.h"
#include "transcripts/transcript_ids.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace copilot_local_usage {
namespace {

std::string SessionKey(std::string_view session_id) {
  std::string s;
  s.reserve(session_id.size());
  for (char c : session_id) {
    if (c != '-') s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return s;
}

// The file name without its extension.
std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

}  // namespace
}  // namespace copilot_local_usage

json::Guid CopilotLocalUsage::Id(std::string_view text) { return TranscriptIds::Xxh3(text); }

uint32_t CopilotLocalUsage::Slot(std::string_view request_id) {
  // The digest's first four bytes, little-endian: the GUID keeps them as
  // its first group, reversed.
  const json::Guid id = Id(request_id);
  const uint32_t value = uint32_t{id.bytes[0]} << 24 | uint32_t{id.bytes[1]} << 16 | uint32_t{id.bytes[2]} << 8 |
                         uint32_t{id.bytes[3]};
  return value % kSlots;
}

std::optional<int64_t> CopilotLocalUsage::Billionths(double credits) {
  if (!(credits >= 0) || credits > 9.3e9) return std::nullopt;
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, credits);
  if (written.ec != std::errc()) return std::nullopt;
  const std::string_view shortest(text, static_cast<size_t>(written.ptr - text));
  // shortest = digits[.digits][e±exponent]: value = all digits × 10^exponent.
  std::string digits;
  int exponent = 0;
  const size_t e = shortest.find('e');
  const std::string_view mantissa = shortest.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view power = shortest.substr(e + 1);
    if (!power.empty() && power.front() == '+') power.remove_prefix(1);
    std::from_chars(power.data(), power.data() + power.size(), exponent);
  }
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.') {
      exponent -= static_cast<int>(mantissa.size() - i - 1);
      continue;
    }
    digits.push_back(mantissa[i]);
  }
  exponent += 9;
  if (exponent >= 0) {
    digits.append(static_cast<size_t>(exponent), '0');
    uint64_t whole = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
    if (ec != std::errc() || whole > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(whole);
  }
  const size_t dropped = static_cast<size_t>(-exponent);
  const size_t kept = digits.size() > dropped ? digits.size() - dropped : 0;
  uint64_t whole = 0;
  if (kept > 0) std::from_chars(digits.data(), digits.data() + kept, whole);
  // The first dropped digit decides: 5 or more rounds away from zero.
  const char first_dropped = digits.size() >= dropped ? digits[kept] : '0';
  if (first_dropped >= '5') ++whole;
  return static_cast<int64_t>(whole);
}

std::string CopilotLocalUsage::UsageRecordLine(std::string_view s, std::string_view request_id, std::string_view model,
                                               int64_t output_tokens) {
  const std::string id_text = "copilot-local-request:" + std::string(s) + ":" + std::string(request_id);
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.PlainName("type");
  writer.PlainString("session.usage_record");
  writer.PlainName("id");
  writer.PlainString(Id(id_text).ToString());
  writer.PlainName("data");
  writer.BeginObject();
  writer.PlainName("usage");
  writer.BeginObject();
  writer.PlainName("model");
  writer.String(model);
  writer.PlainName("outputTokens");
  writer.Int64(output_tokens);
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  return std::string(writer.text());
}

std::string CopilotLocalUsage::CreditsLine(std::string_view s, std::string_view request_id, int64_t billionths) {
  const std::string id_text = "copilot-local-credits:" + std::string(s) + ":" + std::string(request_id) + ":" +
                              std::to_string(billionths);
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.PlainName("type");
  writer.PlainString("drav.vscode_request_credits");
  writer.PlainName("id");
  writer.PlainString(Id(id_text).ToString());
  writer.PlainName("data");
  writer.BeginObject();
  writer.PlainName("requestId");
  writer.String(request_id);
  writer.PlainName("totalNanoAiu");
  writer.Int64(billionths);
  writer.EndObject();
  writer.EndObject();
  return std::string(writer.text());
}

CopilotLocalUsageLines CopilotLocalUsage::Build(std::string_view session_id, const VsCodeChatSession& session,
                                                const std::set<std::string, std::less<>>& sent_ids,
                                                const std::map<std::string, int64_t, std::less<>>& sent_credits) {
  const std::string s = copilot_local_usage::SessionKey(session_id);
  CopilotLocalUsageLines built;
  std::set<std::string_view> seen;
  for (const VsCodeChatRequest& request : session.requests) {
    if (!seen.insert(request.request_id).second) continue;
    const uint32_t slot = Slot(request.request_id);
    if (request.complete && request.completion_tokens.value_or(0) >= 1 && request.model &&
        !sent_ids.contains(request.request_id)) {
      built.lines.push_back(UsageRecordLine(s, request.request_id, *request.model, *request.completion_tokens));
      built.line_numbers.push_back(kUsageLineBase + static_cast<int32_t>(slot));
      built.request_ids.push_back(request.request_id);
    }
    if (!request.copilot_credits) continue;
    const std::optional<int64_t> billionths = Billionths(*request.copilot_credits);
    if (!billionths || *billionths < 1) continue;
    if (auto sent = sent_credits.find(request.request_id); sent != sent_credits.end() && sent->second >= *billionths) {
      continue;
    }
    built.lines.push_back(CreditsLine(s, request.request_id, *billionths));
    built.line_numbers.push_back(kCreditsLineBase + static_cast<int32_t>(slot));
    built.credits.emplace_back(request.request_id, *billionths);
  }
  return built;
}

boost::asio::awaitable<void> CopilotLocalUsage::AppendAsync(CopilotRecorderState& state, std::vector<std::string>& lines,
                                                            std::vector<int32_t>& line_numbers,
                                                            const std::string& transcript_path,
                                                            const std::string& session_id, OnceLog& log) {
  if (!state.local_usage) {
    std::optional<std::string> chat_log = CopilotPaths::ChatSessionLogFor(transcript_path);
    if (!chat_log) co_return;
    state.local_usage =
        std::make_shared<CopilotLocalUsageState>(std::move(*chat_log), copilot_local_usage::Stem(transcript_path));
  }
  std::shared_ptr<CopilotLocalUsageState> usage = state.local_usage;
  usage->Unstage();
  struct Read {
    std::optional<VsCodeChatSession> session;
    std::optional<std::string> warning;
    std::optional<std::string> failure;
  };
  // The log is read and replayed on the pool; the cache is this
  // recording's alone, and its drains take turns.
  Read read = co_await RunOnPool([cache = usage->cache()] {
    Read out;
    try {
      out.session = cache->Current();
      out.warning = cache->TakeWarning();
    } catch (const std::exception& failure) {
      out.failure = failure.what();
    }
    return out;
  });
  if (read.warning) log.Write(*read.warning);
  if (read.failure) {
    log.Write("VS Code chat log usage read failed: " + *read.failure);
    co_return;
  }
  if (!read.session) co_return;
  CopilotLocalUsageLines built;
  try {
    built = Build(session_id, *read.session, usage->sent_ids(), usage->sent_credits());
  } catch (const std::exception& failure) {
    log.Write(std::string("VS Code chat log usage read failed: ") + failure.what());
    co_return;
  }
  // Numbers come from the request id alone, as the server expects; two ids
  // of one chat on the same slot are said once.
  std::map<uint32_t, std::string_view> slots;
  for (const VsCodeChatRequest& request : read.session->requests) {
    auto [slot, added] = slots.emplace(Slot(request.request_id), request.request_id);
    if (!added && slot->second != request.request_id && usage->NoteSlotCollision()) {
      log.Write("VS Code chat log usage: requests " + std::string(slot->second) + " and " + request.request_id +
                " share the line numbers of slot " + std::to_string(slot->first));
    }
  }
  lines.insert(lines.end(), built.lines.begin(), built.lines.end());
  line_numbers.insert(line_numbers.end(), built.line_numbers.begin(), built.line_numbers.end());
  usage->Stage(built.request_ids, built.credits);
}

}  // namespace drav

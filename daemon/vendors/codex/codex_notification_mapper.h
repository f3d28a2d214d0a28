#pragma once

// Turns the notifications of a Codex app-server child into the session
// envelopes every hosted agent produces: items that start and complete
// (messages, reasoning, commands, MCP calls, file changes, web searches,
// plans), streaming deltas as growing ephemeral snapshots, plan updates and
// token totals as per-step usage. Pure translation: it sends nothing and
// never fails on odd input (a missing or mistyped member gives fewer or
// emptier envelopes). One mapper per hosted Codex agent, used on its
// connection's read loop only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/contracts/acp_records.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"
#include "core/logging/log.h"

namespace drav {

// The agent's model as its owner currently knows it, for usage envelopes.
class ICodexModelSource {
 public:
  virtual ~ICodexModelSource() = default;
  virtual std::optional<std::string> CurrentModel() const = 0;
};

// Deltas of one item joined into its text so far, per item id.
class CodexEphemeralAccumulator {
 public:
  // Appends the delta, given as a JSON string's content as read (escapes
  // and all, validated), and gives a copy of the item's whole text so far.
  std::string Accumulate(const std::string& item_id, std::string_view escaped_delta);
  // The same for a delta whose text was read out already, taking the text
  // and the params it was read from (`escaped_delta`, a view of their text,
  // is the delta as they have it). An item's first delta is given back as
  // it stands, and only its params are kept: they are read again should
  // another delta of the item follow, so a text that is never added to is
  // never copied.
  std::string AccumulateText(const std::string& item_id, std::string delta, json::JsonElement&& params,
                             std::string_view escaped_delta);
  // The item is final: its next delta starts from the empty text.
  void Forget(const std::string& item_id) { items_.erase(item_id); }

 private:
  struct Item {
    std::string text;
    // Until the item's second delta, in place of `text`: the params of its
    // first, and where that delta lies in their text.
    json::JsonElement first_params;
    size_t first_at = 0;
    size_t first_size = 0;
  };
  // The item's text so far, read out of its first params when still kept.
  static std::string& TextOf(Item& item);

  std::unordered_map<std::string, Item> items_;
};

// The six counts of one Codex usage total.
struct CodexTokenUsage {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t reasoning_output_tokens = 0;
  int64_t total_tokens = 0;
  bool operator==(const CodexTokenUsage&) const = default;

  // From a "total" object; a missing or non-integer member counts 0.
  static CodexTokenUsage FromTotal(const json::JsonElement& total);
  bool IsZero() const { return *this == CodexTokenUsage{}; }
};

// Codex reports running totals; the server wants per-step increments.
class CodexUsageDeltaConverter {
 public:
  // Set by the owner after it resumed a thread: the next reading only
  // becomes the baseline.
  bool baseline_pending = false;

  // The increment since the previous reading; the reading itself when there
  // was none or any count went down (Codex reset its totals); none for a
  // baseline reading.
  std::optional<CodexTokenUsage> Convert(const CodexTokenUsage& reading);

 private:
  std::optional<CodexTokenUsage> previous_;
};

class CodexNotificationMapper {
 public:
  // `model` must outlive the mapper.
  CodexNotificationMapper(const ICodexModelSource& model, Logger logger);

  // The member of a delta notification's params that holds its text.
  static constexpr std::string_view kDeltaMember = "delta";

  // Zero, one or two envelopes for one notification (`method` compared
  // exactly); none for methods that are not item, plan or usage events.
  std::vector<AcpEventEnvelope> Map(std::string_view method, const std::optional<json::JsonElement>& params);
  // The same, for a notification whose `params_text`, when present, is the
  // text of its params' kDeltaMember (as the line channel reads it out):
  // a delta's text is then not read out of the params again, and is moved
  // into its envelope.
  std::vector<AcpEventEnvelope> Map(AcpNotification notification);

  CodexUsageDeltaConverter& UsageConverter() { return usage_; }

 private:
  std::vector<AcpEventEnvelope> MapItemStarted(const json::JsonElement& params);
  std::vector<AcpEventEnvelope> MapItemCompleted(const json::JsonElement& params);
  // `taken`, when given, is the notification of `params` whose delta text
  // (read out already) and params a delta takes.
  std::vector<AcpEventEnvelope> MapParams(std::string_view method, const std::optional<json::JsonElement>& params,
                                          AcpNotification* taken);
  std::vector<AcpEventEnvelope> EphemeralText(std::string_view kind, const json::JsonElement& params,
                                              AcpNotification* taken);
  std::vector<AcpEventEnvelope> EphemeralToolProgress(const json::JsonElement& params, AcpNotification* taken);
  // The item's text with the delta; `params` is left alone unless taken.
  std::string AccumulateDelta(const std::string& item_id, std::string_view escaped_delta, AcpNotification* taken);
  std::vector<AcpEventEnvelope> MapTokenUsage(const json::JsonElement& params);
  AcpEventEnvelope Unmapped(const std::optional<std::string>& type, const std::optional<std::string>& id,
                            const json::JsonElement& item, const std::optional<std::string>& timestamp);

  const ICodexModelSource& model_;
  Logger logger_;
  CodexEphemeralAccumulator accumulator_;
  CodexUsageDeltaConverter usage_;
  std::set<std::string, std::less<>> reported_types_;
  // Where the tool inputs are rendered, reused from one to the next.
  std::string render_buffer_;
};

// Renderings shared with tests and the fuzz target.
struct CodexRender {
  // ms after the Unix epoch as 2023-11-14T22:13:20.1230000+00:00; none
  // outside what a system-clock instant holds (the years 1677 to 2262).
  static std::optional<std::string> IsoFromMs(std::optional<int64_t> ms);
  // The plan's lines: the explanation, then "- [<status>] <step>" per step;
  // none when that is empty.
  static std::optional<std::string> Plan(const std::optional<json::JsonElement>& plan,
                                         const std::optional<std::string>& explanation);
};

}  // namespace drav

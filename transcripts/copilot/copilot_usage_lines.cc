/*
 * Turns the usage lines of a Copilot session into token, cost and session-total events.
 * UsageRecord reports one record's tokens and notes in the context that it did; Shutdown reads
 * that note, so that its per-model summary does not count the same tokens again. Checkpoint and
 * Shutdown share Metrics for the session totals, which takes off the parent's spend in a fork. The
 * context must therefore have seen the run's earlier lines before the shutdown is handled.
 */
#include "transcripts/copilot/copilot_usage_lines.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "transcripts/transcript_ids.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace copilot_usage {
namespace {

using Ext = JsonElementExtensions;

std::shared_ptr<const ProjectionResult> Empty() { return ProjectionResult::Of(std::vector<CanonicalEvent>{}); }

// Input tokens less the cached ones, never below 0.
int64_t NetInput(int64_t input, int64_t cache_read, int64_t cache_write) {
  // With 1000 input tokens, 700 read from the cache and 200 written to it, the result is 100; with
  // 100 input and 150 read it is 0. The builtins detect overflow, which would be undefined
  // behaviour in plain signed subtraction.
  int64_t net = 0;
  if (__builtin_sub_overflow(input, cache_read, &net) || __builtin_sub_overflow(net, cache_write, &net)) {
    return input < 0 ? 0 : std::numeric_limits<int64_t>::max();
  }
  return net < 1 ? 0 : net;
}

// A count the record keeps in 32 bits; one outside that range is absent.
std::optional<int32_t> Count32(std::optional<int64_t> value) {
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

// Counts as the line gives them, with `input` still including the cached tokens until NetInput
// takes them off. The first four read as 0 when missing; `reasoning` stays absent, so that a
// reported 0 can be told from no report.
struct TokenCounts {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  std::optional<int64_t> reasoning;
};

TokenCounts CountsOf(const JsonMembers& usage) {
  TokenCounts counts;
  counts.input = Ext::Num(usage, "inputTokens").value_or(0);
  counts.output = Ext::Num(usage, "outputTokens").value_or(0);
  counts.cache_read = Ext::Num(usage, "cacheReadTokens").value_or(0);
  counts.cache_write = Ext::Num(usage, "cacheWriteTokens").value_or(0);
  counts.reasoning = Ext::Num(usage, "reasoningTokens");
  return counts;
}

}  // namespace
}  // namespace copilot_usage

// In a fork, a total of 900 with a parent total of 600 gives 300, and a total of 500 gives 0.
// Without the parent's total the share is unknown, so the result is absent and the inherited spend
// is not passed off as the fork's.
std::optional<int64_t> CopilotUsageLines::OwnSpend(std::optional<int64_t> total, std::optional<int64_t> parent_total,
                                                   bool forked) {
  if (!total || !forked) return total;
  if (!parent_total) return std::nullopt;
  int64_t own = 0;
  // Taking off a negative parent total can only overflow upwards, and taking off a positive one
  // only downwards; hence the two limits.
  if (__builtin_sub_overflow(*total, *parent_total, &own)) {
    return *parent_total < 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  return own > 0 ? own : 0;
}

std::optional<double> CopilotUsageLines::OwnSpend(std::optional<double> total, std::optional<double> parent_total,
                                                  bool forked) {
  if (!total || !forked) return total;
  if (!parent_total) return std::nullopt;
  const double own = *total - *parent_total;
  // A NaN difference fails this comparison too and gives 0.
  return own > 0 ? own : 0.0;
}

// One positive count is enough. With no watermarks, or none above 0, Shutdown may still have to
// supply the tokens itself.
bool CopilotUsageLines::ReportsAccountedUsage(const JsonMembers& data) {
  const auto watermarks = JsonElementExtensions::Obj(data, "usageAccountingWatermarks");
  if (!watermarks) return false;
  const JsonMembers members(*watermarks);
  for (const auto& [name, value] : watermarks->Members()) {
    // The member that lookups see: a later duplicate wins.
    const auto count = JsonElementExtensions::Num(members, name);
    if (count && *count > 0) return true;
  }
  return false;
}

std::shared_ptr<const ProjectionResult> CopilotUsageLines::UsageRecord(const JsonMembers& data,
                                                                       const CopilotEnvelope& envelope,
                                                                       CopilotContext& context) {
  using Ext = JsonElementExtensions;
  const auto usage = Ext::Obj(data, "usage");
  if (!usage) return copilot_usage::Empty();
  const JsonMembers members(*usage);
  auto model = Ext::Str(members, "model");
  if (!model || model->empty()) return copilot_usage::Empty();
  // Set only once the record is sure to give an event: a record without a model must not stop
  // Shutdown from reporting the tokens.
  context.saw_usage_records = true;
  const copilot_usage::TokenCounts counts = copilot_usage::CountsOf(members);
  CopilotUsageBackfill payload;
  payload.input_tokens = copilot_usage::NetInput(counts.input, counts.cache_read, counts.cache_write);
  payload.output_tokens = counts.output;
  payload.cache_read_tokens = counts.cache_read;
  payload.cache_write_tokens = counts.cache_write;
  payload.reasoning_tokens = counts.reasoning;
  // A line with an agent id does not speak for the session's model. The copy must be made before
  // `model` is moved from below.
  if (!envelope.agent_id) payload.session_model = model;
  payload.model = std::move(model);
  return envelope.One(std::move(payload), envelope.record_id);
}

std::optional<CopilotSessionMetrics> CopilotUsageLines::Metrics(const JsonMembers& data,
                                                                const CopilotContext& context) {
  using Ext = JsonElementExtensions;
  CopilotSessionMetrics metrics;
  metrics.total_nano_aiu = OwnSpend(Ext::Num(data, "totalNanoAiu"), context.parent_nano_aiu, context.forked);
  metrics.total_premium_requests =
      OwnSpend(Ext::Dbl(data, "totalPremiumRequests"), context.parent_premium_requests, context.forked);
  // The context keeps no parent figures for code changes, so a fork has nothing to subtract and
  // leaves them out.
  if (const auto changes = Ext::Obj(data, "codeChanges"); changes && !context.forked) {
    const JsonMembers members(*changes);
    metrics.lines_added = copilot_usage::Count32(Ext::Num(members, "linesAdded"));
    metrics.lines_removed = copilot_usage::Count32(Ext::Num(members, "linesRemoved"));
    if (const auto files = Ext::Arr(members, "filesModified")) {
      std::vector<std::string> names;
      for (const JsonNode& element : files->Items()) {
        if (auto name = element.StringValue()) names.push_back(std::move(*name));
      }
      metrics.files_modified_count = static_cast<int32_t>(names.size());
      // An empty array still sets the list, with a count of 0, and so is enough for an event;
      // elements that are not strings are not counted.
      metrics.files_modified = std::move(names);
    }
  }
  // Tested before the two fields below are set, since a run marker or watermarks alone are not
  // worth an event.
  if (!metrics.total_nano_aiu && !metrics.total_premium_requests && !metrics.lines_added && !metrics.lines_removed &&
      !metrics.files_modified) {
    return std::nullopt;
  }
  if (Ext::Obj(data, "usageAccountingWatermarks")) metrics.cumulative_across_runs = true;
  metrics.run_marker = context.run_marker;
  return metrics;
}

std::shared_ptr<const ProjectionResult> CopilotUsageLines::Checkpoint(const JsonMembers& data,
                                                                      const CopilotEnvelope& envelope,
                                                                      const CopilotContext& context) {
  auto metrics = Metrics(data, context);
  if (!metrics) return copilot_usage::Empty();
  return envelope.One(std::move(*metrics), envelope.record_id);
}

std::shared_ptr<const ProjectionResult> CopilotUsageLines::Shutdown(const JsonMembers& data,
                                                                    const CopilotEnvelope& envelope,
                                                                    const CopilotContext& context) {
  using Ext = JsonElementExtensions;
  // When `accounted` holds, no token counts are taken from the summary. Output tokens have a
  // stricter test of their own: they are filled in only if the run had assistant messages and none
  // of them brought output tokens.
  const bool accounted = context.forked || context.saw_usage_records || ReportsAccountedUsage(data);
  const bool fill_output = !accounted && context.saw_assistant_message && !context.saw_output_tokens;
  const auto current = Ext::Str(data, "currentModel");

  std::vector<CanonicalEvent> events;
  std::optional<size_t> first_with_tokens;
  if (const auto model_metrics = Ext::Obj(data, "modelMetrics")) {
    for (const auto& [name, entry] : model_metrics->Members()) {
      // A fork keeps only its current model, and no model at all when the line names none.
      if (name.empty() || (context.forked && name != current)) continue;
      const JsonMembers members(entry);
      std::optional<copilot_usage::TokenCounts> counts;
      if (const auto usage = Ext::Obj(members, "usage")) counts = copilot_usage::CountsOf(JsonMembers(*usage));
      std::optional<int64_t> count;
      std::optional<double> cost;
      if (const auto requests = Ext::Obj(members, "requests")) {
        const JsonMembers request_members(*requests);
        count = Ext::Num(request_members, "count");
        cost = Ext::Dbl(request_members, "cost");
      }
      const auto nano = Ext::Num(members, "totalNanoAiu");
      // Output tokens are not looked at here, so a model with output alone and no cost gives no
      // event.
      const bool has_tokens = counts && (counts->input != 0 || counts->cache_read != 0 || counts->cache_write != 0 ||
                                         (counts->reasoning && *counts->reasoning != 0));
      const bool has_cost = (count && *count != 0) || (cost && *cost != 0) || (nano && *nano != 0);
      if (!has_tokens && !has_cost) continue;

      CopilotUsageBackfill payload;
      payload.model = name;
      if (!accounted && counts) {
        payload.input_tokens = copilot_usage::NetInput(counts->input, counts->cache_read, counts->cache_write);
        payload.cache_read_tokens = counts->cache_read;
        payload.cache_write_tokens = counts->cache_write;
        payload.reasoning_tokens = counts->reasoning;
      }
      if (fill_output && counts) payload.output_tokens = counts->output;
      // A fork's figures include the parent's, so its event carries the model name without tokens
      // or costs.
      if (!context.forked) {
        payload.request_count = count;
        payload.request_cost = cost;
        payload.nano_aiu = nano;
      }
      if (name == current) payload.session_model = name;
      json::Guid id;
      // The first model with tokens takes the line's record id, and the others take ids derived
      // from their names. For A with cost only, then B and C with tokens, B gets the record id and
      // the final order is B, A, C. If none has tokens, no model event takes the record id.
      if (has_tokens && !first_with_tokens) {
        first_with_tokens = events.size();
        id = envelope.record_id;
      } else {
        id = TranscriptIds::Sibling(envelope.record_id, "usage:" + name);
      }
      events.push_back(envelope.Event(std::move(payload), id, envelope.time));
    }
  }
  // The event that carries the record id goes first.
  if (first_with_tokens && *first_with_tokens != 0) {
    CanonicalEvent first = std::move(events[*first_with_tokens]);
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(*first_with_tokens));
    events.insert(events.begin(), std::move(first));
  }
  if (auto metrics = Metrics(data, context)) {
    events.push_back(
        envelope.Event(std::move(*metrics), TranscriptIds::Sibling(envelope.record_id, "session-metrics"), envelope.time));
  }
  return ProjectionResult::Of(std::move(events));
}

// The credits belong to one request, so no parent total is taken off. A total of 0 is reported; a
// negative one, or a missing request id, gives nothing.
std::shared_ptr<const ProjectionResult> CopilotUsageLines::RequestCredits(const JsonMembers& data,
                                                                          const CopilotEnvelope& envelope) {
  using Ext = JsonElementExtensions;
  auto request_id = Ext::Str(data, "requestId");
  const auto nano = Ext::Num(data, "totalNanoAiu");
  if (!request_id || request_id->empty() || !nano || *nano < 0) return copilot_usage::Empty();
  CopilotSessionMetrics metrics;
  metrics.total_nano_aiu = nano;
  metrics.request_id = std::move(request_id);
  return envelope.One(std::move(metrics), envelope.record_id);
}

}  // namespace drav

/*
 * Sums the token counts of a run's model calls and hands the sum over once. Record builds an entry
 * from one usage object, folds in what the run already holds and stores the result under the run
 * id; Take moves that entry out of the map and turns it into the schema message. Both work on the
 * pending map of the context passed in, so the calls for one transcript must share a context.
 */
#include "transcripts/muse/muse_run_usage.h"

#include <utility>

#include "schema/tolvane/agent/v2/usage.pb.h"

namespace drav {

void MuseRunUsage::Record(const JsonNode& usage, const std::optional<std::string>& model, const std::string& run_id,
                          const std::string& record_id, MuseContext& context) {
  using Ext = JsonElementExtensions;
  const auto entry = context.pending.find(run_id);
  const bool exists = entry != context.pending.end();
  if (exists && entry->second.report_ids.contains(record_id)) return;

  const JsonMembers members(usage);
  const auto count = [&](std::string_view name) { return Ext::Num(members, name); };
  // The second name is read when the first gives no number; a "cached_tokens" of 0 still wins over
  // it.
  const int64_t cached = count("cached_tokens").value_or(count("cache_read_tokens").value_or(0));
  const int64_t input_tokens = count("input_tokens").value_or(0);
  // Compared before subtracting: counts near the ends of int64 would
  // overflow the difference.
  MusePendingUsage next;
  // The reported input includes the cached part: 1000 with 800 cached leaves 200, and 500 with 800
  // cached gives 0, not a negative count.
  next.input = input_tokens > cached ? input_tokens - cached : 0;
  next.output = count("output_tokens").value_or(0);
  next.cache_read = cached;
  next.reasoning = count("reasoning_tokens").value_or(0);
  if (model) {
    next.model = model;
  } else if (context.model) {
    next.model = context.model;
  } else if (exists) {
    next.model = entry->second.model;
  }
  if (exists) {
    // Wrapping like the unchecked sums of 64-bit counts.
    const auto add = [](int64_t a, int64_t b) {
      return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    };
    next.input = add(next.input, entry->second.input);
    next.output = add(next.output, entry->second.output);
    next.cache_read = add(next.cache_read, entry->second.cache_read);
    next.reasoning = add(next.reasoning, entry->second.reasoning);
    next.report_ids = entry->second.report_ids;
  }
  next.report_ids.insert(record_id);
  context.pending[run_id] = std::move(next);
}

std::shared_ptr<const schema::TokenUsage> MuseRunUsage::Take(const std::optional<std::string>& run_id,
                                                             MuseContext& context) {
  if (!run_id) return nullptr;
  const auto entry = context.pending.find(*run_id);
  if (entry == context.pending.end()) return nullptr;
  const MusePendingUsage held = std::move(entry->second);
  context.pending.erase(entry);
  auto usage = std::make_shared<schema::TokenUsage>();
  usage->set_input_tokens(held.input);
  usage->set_output_tokens(held.output);
  // Cached tokens were taken out of the input, so they are added back here: 200 + 50 + 800 = 1050.
  // Reasoning tokens are not added.
  usage->set_total_tokens(static_cast<int64_t>(static_cast<uint64_t>(held.input) + static_cast<uint64_t>(held.output) +
                                               static_cast<uint64_t>(held.cache_read)));
  usage->set_cached_input_tokens(held.cache_read);
  usage->set_reasoning_tokens(held.reasoning);
  if (held.model) usage->set_model(*held.model);
  return usage;
}

}  // namespace drav

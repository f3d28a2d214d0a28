#pragma once

// What the ACP runtime takes from the Grok CLI's own session notification:
// each model's token usage at the end of a turn ("turn_completed"), and the
// start and end of its subagents ("subagent_spawned", "subagent_finished").
// Pure: notifications of other methods or kinds give nothing.

#include <vector>

#include "core/contracts/acp_records.h"
#include "core/contracts/relay_records.h"
#include "daemon/acp/acp_event_translator.h"

namespace drav {

class GrokTurnUsage {
 public:
  // One "token_usage" envelope per model of `usage` -> `modelUsage`, in
  // document order. The tokens written to the cache are added to the input
  // when Grok's total shows its input left them out.
  static std::vector<AcpEventEnvelope> Read(const AcpNotification& notification);
};

class GrokSubagentSignals {
 public:
  // The subagent start or end the notification announces: no signal, or one.
  static std::vector<AcpSubagentSignal> Read(const AcpNotification& notification);
};

}  // namespace drav

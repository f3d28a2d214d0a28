#pragma once

// What the recorder follows while it drains an Antigravity transcript: the
// tool calls in flight (while any is, the session never ends for
// idleness), the latest step's `created_at`, and the synthetic "USAGE"
// lines appended to the batch from the conversation's usage rows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace drav {

class RecorderLog;

// What the recorder keeps of an Antigravity transcript.
struct AntigravityRecorderState {
  // The highest usage generation the server took, or -1.
  int64_t last_gen_idx = -1;
  // Tool calls issued and not yet answered (the idle check).
  int32_t pending_tool_calls = 0;
  // The `created_at` of the latest step.
  std::optional<std::string> last_created_at;
};

// Reads the usage rows of the conversation database after `after_gen_idx`,
// handing each row's "USAGE" line and generation index to `row`, in order;
// an error ends the read (the rows handed before it stand).
using AntigravityUsageReader = std::function<Result<void>(
    const std::string& database_path, int64_t after_gen_idx, const std::optional<std::string>& last_created_at,
    const std::function<void(std::string line, int64_t gen_idx)>& row)>;

// Where the recorder reads a conversation's usage rows from, as an
// AntigravityUsageReader does.
class IAntigravityUsageRows {
 public:
  virtual ~IAntigravityUsageRows() = default;
  virtual Result<void> Read(const std::string& database_path, int64_t after_gen_idx,
                            const std::optional<std::string>& last_created_at,
                            const std::function<void(std::string line, int64_t gen_idx)>& row) = 0;
};

// The daemon reads no Antigravity usage: no rows.
class NoAntigravityUsageRows final : public IAntigravityUsageRows {
 public:
  Result<void> Read(const std::string&, int64_t, const std::optional<std::string>&,
                    const std::function<void(std::string, int64_t)>&) override {
    return Result<void>();
  }
};

struct AntigravityLiveUsage {
  // Appends the rows after the state's last generation to `lines`, each
  // numbered 1000000000 + its index (a row whose number would not fit is
  // skipped and logged); the highest index appended, or -1. A transcript
  // without a conversation database reads nothing. A failed read is logged.
  static int64_t AppendAntigravityUsageLines(const AntigravityRecorderState& state, std::vector<std::string>& lines,
                                             std::vector<int32_t>& line_numbers, const std::string& transcript_path,
                                             const std::optional<std::string>& last_created_at,
                                             const AntigravityUsageReader& reader, RecorderLog& log);
  // A planner step's tool calls (subagent tools aside) raise the count;
  // a RUN_COMMAND, VIEW_FILE, LIST_DIRECTORY or CODE_ACTION result lowers
  // it, never below 0. Other lines change nothing.
  static void UpdateAntigravityPendingToolCalls(AntigravityRecorderState& state, std::string_view line);
  // The line's `created_at` string, or none.
  static std::optional<std::string> TryGetAntigravityCreatedAt(std::string_view line);
};

}  // namespace drav

#pragma once

// What a retrieval judge is shown before it reads anything itself: the
// orientation (what the evaluation covers, whether the scope is complete,
// the sources, the root's outline and the call summary), built once per run;
// and a question strategy's first view, the sections the server chose for
// it, read at most once per strategy per run. Their pages are seeded into
// each question's ledger ("o0", "o1", ...), so the judge can cite their rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "eval/judge_ledger_records.h"

namespace drav {

class EvidenceReadClient;
struct EvidenceScopeState;

struct EvidenceOrientation {
  std::string text;  // paragraphs and pages, each followed by a blank line
  std::vector<JudgeLedgerPage> pages;
  int32_t outlined_turns = 0;
  // 1 when the root's outline was asked for and is not whole here.
  int32_t unfinished_outlines = 0;
  // The scope was lost while building (404 or 409): nothing else is kept.
  std::optional<int32_t> failed_status;

  // The turns of every page, page by page.
  std::vector<SourceTurn> OutlineTurns() const;
  static EvidenceOrientation Failed(int32_t status);

  bool operator==(const EvidenceOrientation&) const = default;
};

class EvidenceOrientationBuilder {
 public:
  static constexpr int32_t kMaxOrientationBytes = 65'536;

  explicit EvidenceOrientationBuilder(const EvidenceReadClient& reader) : reader_(reader) {}

  // Fails only when `cancel` ends a read.
  boost::asio::awaitable<Result<EvidenceOrientation>> BuildAsync(const EvidenceScopeState& state, int32_t max_bytes,
                                                                 int32_t page_budget_bytes, CancelToken cancel) const;

  // The page of one answer (sequence 0); none when the answer is no JSON or
  // not of the tool's shape.
  static std::optional<JudgeLedgerPage> TryRender(std::string_view handle, std::string_view tool,
                                                  std::string_view args_json, std::string_view answer);
  // The top-level "index_state" string of a JSON object.
  static std::optional<std::string> IndexState(std::string_view answer);
  // `text` halved, in UTF-16 units and never inside a character, until its
  // UTF-8 length is at most `max_bytes`.
  static std::string Cut(std::string_view text, int32_t max_bytes);

 private:
  const EvidenceReadClient& reader_;
};

struct EvidenceFirstView {
  std::string strategy;
  std::string strategy_version;
  std::string text;
  std::vector<JudgeLedgerPage> pages;  // one per rendered section

  bool operator==(const EvidenceFirstView&) const = default;
};

// One first-view read: the view, whether the server answered with a
// first-view document (an answered read is not asked again in the run),
// and whether, with which status, the scope was lost.
struct EvidenceFirstViewRead {
  std::optional<EvidenceFirstView> view;
  bool answered = false;
  bool scope_lost = false;
  int32_t status = 0;

  bool operator==(const EvidenceFirstViewRead&) const = default;
};

class EvidenceFirstViewReader {
 public:
  // The most bytes of a first view's text, and the budget asked of the server.
  static constexpr int32_t kMaxFirstViewBytes = 196'608;

  // Pages are numbered from `seed_offset` (the orientation's page count).
  // Fails when `cancel` ends the read, and when a section is not of its
  // tool's shape ("invalid").
  static boost::asio::awaitable<Result<EvidenceFirstViewRead>> ReadAsync(const EvidenceReadClient& reader,
                                                                         std::string token, std::string strategy,
                                                                         int32_t seed_offset, CancelToken cancel);
};

}  // namespace drav

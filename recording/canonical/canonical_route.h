#pragma once

// The canonical path of one recorded transcript: its batch assembler, the
// replay of the lines the server already holds, the encoding of batches (a
// batch sent again re-uses its encoding, so it is never projected twice and
// is byte-identical), the acknowledgement, and the fall-back to raw lines,
// which is for good.
//
// Used by one caller at a time: the recorder keeps one per transcript; the
// spool drain one per run of consecutive spooled batches.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "recording/canonical/canonical_batch_assembler.h"
#include "recording/canonical/canonical_support.h"

namespace drav {

struct CanonicalVendors {
  // An absent vendor (Claude Code) and exactly "claude" and "opencode".
  static bool Contains(const std::optional<std::string_view>& vendor);
};

enum class CanonicalRouteReason {
  kCanonicalEncoding,
};
constexpr std::string_view ReasonText(CanonicalRouteReason reason) {
  switch (reason) {
    case CanonicalRouteReason::kCanonicalEncoding:
      return "canonical_encoding";
  }
  return {};
}

inline constexpr std::string_view kCanonicalEncodingMessage = "The batch could not be encoded as canonical events";
inline constexpr std::string_view kFallenBackMessage = "The route has fallen back to raw lines";

// What the route of one transcript is chosen for.
struct CanonicalRouteFacts {
  std::optional<std::string_view> vendor;
  std::string_view session_id;
  std::optional<std::string> agent_id;
  // Decides a replayed line the capture rule leaves undecided; outlives the
  // route.
  const LineCaptureDecider& decider;
  // The escaping the route's batches are written with.
  json::Escaping wire{};
};

class CanonicalRoute {
 public:
  // The one choice between canonical batches and raw lines for a live or a
  // spooled transcript: a route when the vendor is one of CanonicalVendors
  // (only then is `support` asked) and the server takes canonical batches
  // (see For); none for raw lines. The lines before the transcript's cursor
  // are still to be replayed into the route; a replay that falls short
  // sends raw lines instead. Fails only as `support` fails.
  static boost::asio::awaitable<Result<std::unique_ptr<CanonicalRoute>>> ChooseAsync(const CanonicalRouteFacts& facts,
                                                                                    ICanonicalSupport& support,
                                                                                    CancelToken cancel);

  // None unless the server takes canonical batches, the vendor is one of
  // CanonicalVendors and both its projector and its signal reader are
  // registered. An absent vendor is "claude". `decider` decides a line the
  // capture rule leaves undecided (a line it leaves undecided too stops a
  // replay); it outlives the route. `wire` is the escaping the route's
  // batches are written with.
  static std::unique_ptr<CanonicalRoute> For(const std::optional<std::string_view>& vendor, std::string_view session_id,
                                             const std::optional<std::string>& agent_id, bool server_supports_canonical,
                                             const LineCaptureDecider& decider, json::Escaping wire);

  // A route over the given projector and reader; the ids are put through
  // SessionIds::Canonical (kept as given when that yields none).
  CanonicalRoute(const ITranscriptProjection& projector, const ILineSignalReader& reader, std::string_view session_id,
                 const std::optional<std::string>& agent_id, std::string vendor, const LineCaptureDecider& decider,
                 json::Escaping wire);

  bool canonical() const { return canonical_; }

  // Replays one line the server holds. A failure falls the route back.
  Result<bool> Replay(std::string_view line, int32_t number, const json::DateTimeOffset& received,
                      const CancelToken& cancel);

  // Replays the first `count` lines of a transcript file (line i numbered
  // i) on the shared pool. True when `count` lines were replayed; false when
  // the file ends first or does not exist, or a line's capture cannot be
  // decided. The caller's cancellation fails with "cancelled"; any other
  // failure falls the route back and fails with "canonical_encoding".
  boost::asio::awaitable<Result<bool>> ReplayAsync(std::string path, int32_t count, const Clock& clock,
                                                   CancelToken cancel);

  // The canonical batch of `raw`: the cached one when its line numbers are
  // exactly those of the last encoding. Fails on a fallen-back route
  // ("invalid_operation"), or with "canonical_encoding" (and falls back)
  // when the batch cannot be assembled.
  Result<std::shared_ptr<const CanonicalTranscriptBatch>> Encode(const TranscriptBatch& raw, const LineStamps* stamps,
                                                                 const json::DateTimeOffset& received);

  // The rejected lines of the batches assembled since the last call (a
  // cached batch adds none), for the caller to report once.
  std::vector<CanonicalBatchAssembler::Rejection> TakeRejections() { return std::exchange(rejections_, {}); }

  // The server holds the last encoded batch. Nothing on a fallen-back route.
  void Acknowledged();
  void FallBack();

  const CanonicalBatchAssembler& assembler() const { return assembler_; }

 private:
  CanonicalBatchAssembler assembler_;
  const LineCaptureDecider& decider_;
  bool canonical_ = true;
  std::optional<std::vector<int32_t>> cached_numbers_;
  std::shared_ptr<const CanonicalTranscriptBatch> cached_;
  std::vector<CanonicalBatchAssembler::Rejection> rejections_;
};

// The encoding failure, with its cause.
Error CanonicalEncodingError(const Error& cause);
// The message of the cause of an encoding failure; the whole message of any
// other error.
std::string CanonicalEncodingCause(const Error& error);

}  // namespace drav

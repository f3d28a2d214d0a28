/*
 * Decides whether a transcript is sent as canonical batches and guards the assembler that makes
 * them. ChooseAsync yields a route, or null when the canonical form does not apply. Lines the
 * server already holds are replayed first; then Encode and Acknowledged alternate, with the
 * encoded batch cached between them. An encoding or projection failure calls FallBack, after which
 * Encode refuses further work.
 */
#include "recording/canonical/canonical_route.h"

#include <utility>

#include "core/async/thread_pool.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/shared_read.h"
#include "core/harness/vendor_tables/unlabelled_records.h"
#include "core/recording/session_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {

namespace {

// An id that has no canonical form is used as given.
std::string CanonicalOrGiven(std::string_view id) {
  return SessionIds::Canonical(id).value_or(std::string(id));
}

std::optional<std::string> CanonicalOrGiven(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return CanonicalOrGiven(std::string_view(*id));
}

}  // namespace

// A transcript without a vendor label counts as canonical; For then looks it up under the
// unlabelled-records id.
bool CanonicalVendors::Contains(const std::optional<std::string_view>& vendor) {
  return !vendor || HostedVendorTraits::Of(*vendor).canonical_route;
}

Error CanonicalEncodingError(const Error& cause) {
  Error error = Error::Make(CanonicalRouteReason::kCanonicalEncoding, std::string(kCanonicalEncodingMessage) + ": " + cause.message);
  error.subject = cause.subject;
  return error;
}

// Undoes the prefix CanonicalEncodingError adds: a cause of "bad value" is wrapped as the fixed
// message, a colon and "bad value", and comes back as "bad value". Errors with another reason or
// without the prefix give their whole message.
std::string CanonicalEncodingCause(const Error& error) {
  const std::string prefix = std::string(kCanonicalEncodingMessage) + ": ";
  if (error.Is(CanonicalRouteReason::kCanonicalEncoding) && error.message.starts_with(prefix)) {
    return error.message.substr(prefix.size());
  }
  return error.message;
}

boost::asio::awaitable<Result<std::unique_ptr<CanonicalRoute>>> CanonicalRoute::ChooseAsync(
    const CanonicalRouteFacts& facts, ICanonicalSupport& support, CancelToken cancel) {
  using Answer = Result<std::unique_ptr<CanonicalRoute>>;
  // Checked first, so the server is not asked about a vendor that has no canonical route.
  if (!CanonicalVendors::Contains(facts.vendor)) co_return Answer(nullptr);
  Result<bool> supported = co_await support.SupportsCanonicalAsync(cancel);
  // A failed support query is returned as an error, distinct from the null that means no route.
  if (!supported) co_return supported.error();
  co_return Answer(For(facts.vendor, facts.session_id, facts.agent_id, *supported, facts.decider, facts.wire));
}

std::unique_ptr<CanonicalRoute> CanonicalRoute::For(const std::optional<std::string_view>& vendor,
                                                    std::string_view session_id,
                                                    const std::optional<std::string>& agent_id,
                                                    bool server_supports_canonical, const LineCaptureDecider& decider,
                                                    json::Escaping wire) {
  if (!server_supports_canonical || !CanonicalVendors::Contains(vendor)) return nullptr;
  const std::string key(vendor.value_or(UnlabelledRecordsVendorId()));
  const ITranscriptProjection* projector = TranscriptProjection::For(key);
  const ILineSignalReader* reader = TranscriptSignals::For(std::string_view(key));
  // Both a projector and a signal reader are needed; with either one absent there is no route.
  if (projector == nullptr || reader == nullptr) return nullptr;
  return std::make_unique<CanonicalRoute>(*projector, *reader, session_id, agent_id, key, decider, wire);
}

// The projector, reader and decider are held by reference and must outlive the route. The decider
// serves twice: the assembler uses it to record lost lines, and Replay to settle undecided ones.
CanonicalRoute::CanonicalRoute(const ITranscriptProjection& projector, const ILineSignalReader& reader,
                               std::string_view session_id, const std::optional<std::string>& agent_id,
                               std::string vendor, const LineCaptureDecider& decider, json::Escaping wire)
    : assembler_(projector, reader, decider, CanonicalOrGiven(session_id), CanonicalOrGiven(agent_id),
                 std::move(vendor), wire),
      decider_(decider) {}

Result<bool> CanonicalRoute::Replay(std::string_view line, int32_t number, const json::DateTimeOffset& received,
                                    const CancelToken& cancel) {
  // The projector never throws on line content; a throw is a fault of the
  // projector, and the route goes raw rather than losing the transcript.
  try {
    return assembler_.Replay(line, number, received, &decider_, cancel);
  } catch (const std::exception& failure) {
    FallBack();
    return CanonicalEncodingError(Error::Make(ErrorReason::kInvalid, failure.what()));
  }
}

// True means all `count` lines were replayed. False means the file is missing, too short or holds
// an undecidable line, and the route stays canonical. Cancellation and read failures are errors,
// and a read failure also falls back.
boost::asio::awaitable<Result<bool>> CanonicalRoute::ReplayAsync(std::string path, int32_t count, const Clock& clock,
                                                                 CancelToken cancel) {
  const json::DateTimeOffset received = json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.UtcNow().time_since_epoch()).count());
  // The references captured here point into this coroutine's frame, which lives until the pool
  // work has finished.
  Result<bool> answer = co_await RunOnPool([this, &path, count, &received, &cancel]() -> Result<bool> {
    if (count <= 0) return true;
    Result<SharedLineReader> reader = SharedLineReader::Open(path);
    if (!reader) {
      if (IsMissingPath(reader.error().system) || reader.error().Is(ErrorReason::kNotFound)) return false;
      FallBack();
      return CanonicalEncodingError(reader.error());
    }
    int32_t replayed = 0;
    while (replayed < count) {
      if (cancel.IsCancelled()) return Error::Cancelled();
      std::optional<std::string> line = reader->Next();
      if (!line) break;
      Result<bool> kept = Replay(*line, replayed, received, cancel);
      if (!kept) return kept.error();
      if (!*kept) {
        // The decider receives the token too, so a line left undecided after cancellation is
        // reported as cancelled.
        if (cancel.IsCancelled()) return Error::Cancelled();
        return false;
      }
      ++replayed;
    }
    // A read error ends the loop just as the end of the file does, so it is told apart here.
    if (reader->error() && !IsMissingPath(reader->error()->system)) {
      FallBack();
      return CanonicalEncodingError(*reader->error());
    }
    return replayed == count;
  });
  co_return answer;
}

// Projecting a line changes the assembler's context, so a batch must not be assembled twice.
// Asking again with the same line numbers before Acknowledged returns the cached batch; the other
// arguments are not compared.
Result<std::shared_ptr<const CanonicalTranscriptBatch>> CanonicalRoute::Encode(const TranscriptBatch& raw,
                                                                                const LineStamps* stamps,
                                                                                const json::DateTimeOffset& received) {
  if (!canonical_) return Error::Make(ErrorReason::kInvalidOperation, std::string(kFallenBackMessage));
  if (cached_ && raw.line_numbers && cached_numbers_ == raw.line_numbers) return cached_;
  Result<CanonicalTranscriptBatch> batch = Error::Make(ErrorReason::kInvalid, "");
  try {
    batch = assembler_.Assemble(raw, stamps, received);
  } catch (const std::exception& failure) {
    batch = Error::Make(ErrorReason::kInvalid, failure.what());
  }
  if (!batch) {
    FallBack();
    return CanonicalEncodingError(batch.error());
  }
  // Added after a successful assembly and not on a cache hit, so a resend does not list them
  // twice.
  const std::vector<CanonicalBatchAssembler::Rejection>& rejected = assembler_.last_batch_rejections();
  rejections_.insert(rejections_.end(), rejected.begin(), rejected.end());
  cached_ = std::make_shared<const CanonicalTranscriptBatch>(std::move(*batch));
  cached_numbers_ = raw.line_numbers;
  return cached_;
}

// To be called once the server holds the last encoded batch. The ids are marked before
// ResetLastBatch clears them, and dropping the cache lets the next Encode assemble anew. After a
// fallback it does nothing.
void CanonicalRoute::Acknowledged() {
  if (!canonical_) return;
  assembler_.Persisted(assembler_.last_batch_ids(), assembler_.last_batch_advances());
  assembler_.ResetLastBatch();
  cached_.reset();
  cached_numbers_.reset();
}

// Batches already handed out stay valid, as their holders share ownership.
void CanonicalRoute::FallBack() {
  canonical_ = false;
  cached_.reset();
  cached_numbers_.reset();
}

}  // namespace drav

/*
 * Numbers envelopes, sends them in batches and keeps the numbered ones until the server has
 * accepted them. RunAsync drives a single loop with one batch outstanding at a time:
 * NextBatchAsync picks the batch, SendOrMarkAsync delivers it, and TakeAckAsync decides whether to
 * go on, resend or stop. in_flight_ holds copies for a resend, and pending_ what was read but not
 * yet sent. Batch sizes rest on an estimate of the escaped text, computed by AVX2, SSE2 or table
 * code that must agree byte for byte. Persisted progress is shared under mutex_, and a pulse of
 * changed_ wakes AwaitPersistedAsync.
 */
#include "daemon/acp/runtime/acp_transcript_forwarder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <set>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/json/string_scan.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogForwarderRejected{
    1965012647, LogLevel::kInformation, "AcpForwarderRejected",
    "ACP transcript forwarder: server returned a rejection ack (stale/foreign/unbound binding) — stopping."};
constexpr LogMessage kLogForwarderGapStall{
    1681474201, LogLevel::kWarning, "AcpForwarderGapStall",
    "ACP transcript forwarder: gap ack stalled at ExpectedNextSeq={ExpectedNextSeq} for {Attempts} consecutive "
    "no-progress resends — treating the binding as terminal and stopping (likely an already-terminal binding "
    "reporting an indistinguishable gap; see AcpTranscriptForwarder remarks)."};
constexpr LogMessage kLogForwarderTerminalDrop{
    2035601948, LogLevel::kWarning, "AcpForwarderTerminalDrop",
    "ACP transcript forwarder: terminal-drop ack (AcceptedSeq={AcceptedSeq} < highest-sent={HighestSent}) — the "
    "server-side binding is terminal; stopping."};
constexpr LogMessage kLogForwarderSendFailed{
    204690193, LogLevel::kDebug, "AcpForwarderSendFailed",
    "ACP transcript forwarder: send failed for seq [{FirstSeq}..{LastSeq}]; retrying in {DelayMs}ms.: {Error}"};
// Debug lines alone would hide a transcript that stopped moving.
constexpr LogMessage kLogForwarderSendStalled{
    884156676, LogLevel::kWarning, "AcpForwarderSendStalled",
    "ACP transcript forwarder: send for seq [{FirstSeq}..{LastSeq}] keeps failing; retrying every {DelayMs}ms: "
    "{Error}"};

constexpr LogMessage kLogForwarderEnvelopeCapped{
    368155324, LogLevel::kWarning, "AcpForwarderEnvelopeCapped",
    "ACP transcript forwarder: envelope seq {Seq} ({Kind}) of about {Bytes} bytes exceeds the {Limit}-byte transport "
    "budget; its largest texts were replaced by the capture-loss marker."};
constexpr LogMessage kLogForwarderBatchUnsendable{
    449247744, LogLevel::kWarning, "AcpForwarderBatchUnsendable",
    "ACP transcript forwarder: seq [{FirstSeq}..{LastSeq}] can never be sent ({Error}); its texts go as the "
    "capture-loss marker instead."};

// The characters that weigh 1. The AVX2 code does not read this list: EscapedOrOutsideLanes spells
// out the ASCII characters absent from it, so a change to one needs the same change in the other,
// and in what the SSE2 code takes from WriteStops.
constexpr std::string_view kForwarderPlainCharacters =
    " !#$%()*,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}~";

// The optional texts of an envelope, beside its kind; the first of two
// equal largest ones is capped first.
constexpr std::optional<std::string> AcpEventEnvelope::*kForwarderTexts[] = {
    &AcpEventEnvelope::text,           &AcpEventEnvelope::tool_call_id,
    &AcpEventEnvelope::tool_name,      &AcpEventEnvelope::tool_input_json,
    &AcpEventEnvelope::tool_kind,      &AcpEventEnvelope::tool_result,
    &AcpEventEnvelope::model,          &AcpEventEnvelope::cwd,
    &AcpEventEnvelope::raw_session_id, &AcpEventEnvelope::session_mode,
    &AcpEventEnvelope::end_reason,     &AcpEventEnvelope::timestamp_iso,
    &AcpEventEnvelope::item_id,        &AcpEventEnvelope::repo_owner,
    &AcpEventEnvelope::repo_name,      &AcpEventEnvelope::repo_remote_url,
    &AcpEventEnvelope::repo_branch,    &AcpEventEnvelope::agent_id,
    &AcpEventEnvelope::agent_type,     &AcpEventEnvelope::turn_id};

constexpr size_t kForwarderEnvelopeOverhead = 1024;
constexpr size_t kForwarderEscapedCharacter = 6;

// What each byte adds to a text's estimate: 1 for a plain character, 6 for
// any other character (one per UTF-16 unit it takes: two for a character
// beyond the basic plane, counted at its lead byte), nothing for the
// continuation bytes of a character outside ASCII. A stray byte counts as a
// character of its own.
constexpr std::array<uint8_t, 256> ForwarderWeights() {
  // So "é" (C3 A9) weighs 6 + 0 = 6, and a four-byte character such as F0 9F 98 80 weighs 12 + 0 +
  // 0 + 0 = 12.
  std::array<uint8_t, 256> table{};
  for (size_t b = 0; b < 256; ++b) {
    table[b] = b >= 0x80 && b <= 0xBF   ? 0
               : b >= 0xF0 && b <= 0xF7 ? 2 * kForwarderEscapedCharacter
                                        : kForwarderEscapedCharacter;
  }
  // Must follow the loop above, which gives these characters the escaped weight first.
  for (char c : kForwarderPlainCharacters) table[static_cast<unsigned char>(c)] = 1;
  return table;
}
constexpr std::array<uint8_t, 256> kForwarderWeights = ForwarderWeights();

int64_t ForwarderMilliseconds(std::chrono::nanoseconds delay) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
}

}  // namespace

asio::awaitable<std::optional<AcpEventEnvelope>> ChannelEnvelopeReader::ReadAsync(CancelToken cancel) {
  co_return co_await channel_.ReadAsync(std::move(cancel));
}

asio::awaitable<std::optional<AcpEventEnvelope>> TranscriptSourceEnvelopeReader::ReadAsync(CancelToken cancel) {
  co_return co_await source_->ReadEnvelopeAsync(std::move(cancel));
}

Result<std::shared_ptr<AcpTranscriptForwarder>> AcpTranscriptForwarder::Create(Setup setup,
                                                                               Shared<IAcpBatchSender> sender,
                                                                               const Clock& clock) {
  // The constructor dereferences initial_envelope on a fresh binding, so this check has to come
  // before it.
  if (!setup.resume && !setup.initial_envelope) {
    return Error::Make(ErrorReason::kArgument, "a fresh binding needs its opening envelope (initialEnvelope)");
  }
  return std::shared_ptr<AcpTranscriptForwarder>(
      new AcpTranscriptForwarder(std::move(setup), std::move(sender), clock));
}

// Sets where numbering starts and which accepted number counts as the first acceptance. Resuming
// after 41 gives the next envelope 42 and waits for 42 to be accepted. A fresh binding sends its
// opening as 0, continues at 1, and starts highest_sent_ at -1 because nothing has gone out. The
// executor is read from setup_, since the parameter has been moved from by then.
AcpTranscriptForwarder::AcpTranscriptForwarder(Setup setup, Shared<IAcpBatchSender> sender, const Clock& clock)
    : setup_(std::move(setup)), sender_(std::move(sender)), clock_(clock), first_acceptance_(setup_.executor) {
  if (setup_.resume) {
    // A resumed binding never sends an opening envelope.
    setup_.initial_envelope.reset();
    next_seq_ = setup_.last_acknowledged + 1;
    highest_sent_ = setup_.last_acknowledged;
    first_acceptance_target_ = next_seq_;
  } else {
    setup_.initial_envelope->seq = 0;
    next_seq_ = 1;
    highest_sent_ = -1;
    first_acceptance_target_ = 0;
  }
}

bool AcpTranscriptForwarder::Completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

int64_t AcpTranscriptForwarder::PersistedSeq() const {
  std::lock_guard lock(mutex_);
  return persisted_seq_;
}

namespace {

#if defined(__x86_64__)
// The bytes of `v` above `limit`, compared as signed bytes.
__attribute__((target("avx2"))) inline uint32_t AboveMask(__m256i v, uint8_t limit) {
  // Bit i of the result stands for byte i. ASCII bytes are positive as signed values and so also
  // come out above a limit such as 0xBF; callers mask them off with `outside`.
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(static_cast<char>(limit)))));
}

// 0xFF for each byte of `v` that is escaped ASCII (0x00-0x1F, " & ' + < >
// \ ` and DEL) or outside ASCII, with one shuffle: the escaped characters
// above 0x1F but the backslash differ in their low nibbles, so a table by
// low nibble names the one each could be; the backslash is compared apart,
// and one signed compare takes the controls with the bytes outside ASCII.
__attribute__((target("avx2"))) inline __m256i EscapedOrOutsideLanes(__m256i v) {
  // The table appears twice because the shuffle works within each 128-bit half. '&' (0x26) looks
  // up entry 6, finds itself and matches; 'F' (0x46) finds the same '&' and does not. The
  // backslash (0x5C) would need entry 12, which '<' (0x3C) holds. A byte with its top bit set
  // looks up 0, so it never matches here and is left to below_space.
  const __m256i by_low_nibble = _mm256_setr_epi8('`', 0, '"', 0, 0, 0, '&', '\'', 0, 0, 0, '+', '<', 0, '>', 0x7F,  //
                                                 '`', 0, '"', 0, 0, 0, '&', '\'', 0, 0, 0, '+', '<', 0, '>', 0x7F);
  const __m256i named = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(by_low_nibble, v), v);
  const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
  const __m256i below_space = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
  return _mm256_or_si256(_mm256_or_si256(named, backslash), below_space);
}

// What the bytes outside ASCII of `v` that `outside` selects weigh beyond
// 1 each: -1 for a continuation byte, +5 for a lead byte, +11 for F0-F7
// and +5 for F8-FF.
__attribute__((target("avx2,popcnt"))) inline int OutsideExtra(__m256i v, uint32_t outside) {
  constexpr int kExtra = static_cast<int>(kForwarderEscapedCharacter) - 1;
  // Signed compares: the bytes outside ASCII are the negative ones.
  const uint32_t lead = AboveMask(v, 0xBF) & outside;
  const uint32_t four_byte_lead = AboveMask(v, 0xEF) & outside;
  const uint32_t stray = AboveMask(v, 0xF7) & outside;
  // For F0 9F 98 80 this is 5 for the lead, -3 for the continuations and 6 for the four-byte lead:
  // 8, which with 1 per byte makes 12. F8-FF are in both four_byte_lead and stray, so the 6
  // cancels out for them.
  return kExtra * __builtin_popcount(lead) - __builtin_popcount(outside & ~lead) +
         static_cast<int>(kForwarderEscapedCharacter) *
             (__builtin_popcount(four_byte_lead) - __builtin_popcount(stray));
}

// The same, for the bytes outside ASCII that `outside` selects, less the
// escaped character's weight their lanes counted for each.
__attribute__((target("avx2,popcnt"))) inline int OutsideCorrection(__m256i v, uint32_t outside) {
  // For C3 A9 the lanes counted 5 twice, but the true extra is 5 - 1 = 4, so the correction is 4 -
  // 10 = -6.
  return OutsideExtra(v, outside) - static_cast<int>(kForwarderEscapedCharacter - 1) * __builtin_popcount(outside);
}

// What the bytes of `v` that `keep` selects weigh beyond 1 each.
__attribute__((target("avx2,popcnt"))) inline size_t BlockExtra(__m256i v, uint32_t keep) {
  const uint32_t marked = static_cast<uint32_t>(_mm256_movemask_epi8(EscapedOrOutsideLanes(v))) & keep;
  size_t extra = (kForwarderEscapedCharacter - 1) * static_cast<size_t>(__builtin_popcount(marked));
  if (const uint32_t outside = static_cast<uint32_t>(_mm256_movemask_epi8(v)) & keep; outside != 0) [[unlikely]] {
    // The correction can be negative. The cast wraps and the unsigned addition wraps back, leaving
    // the right sum.
    extra += static_cast<size_t>(OutsideCorrection(v, outside));
  }
  return extra;
}

// The correction for every byte of `v` outside ASCII.
__attribute__((target("avx2,popcnt"))) inline size_t AllOutsideExtra(__m256i v) {
  // Often a wrapped negative number, meaningful only once the lane counts of the same bytes have
  // been added as well.
  return static_cast<size_t>(OutsideCorrection(v, static_cast<uint32_t>(_mm256_movemask_epi8(v))));
}

// The weights of a text of 16 bytes or more: 1 per byte, 5 more per
// escaped ASCII character, and the extra of the bytes outside ASCII in the
// rare blocks that hold any. The escaped bytes (and those outside ASCII,
// set right in those blocks) are counted in byte lanes, 128 bytes a step
// (then 64), and summed at most every 255 steps (a lane gains at most 1 a
// step); then the last 32 bytes, with the ones already counted left out.
// A text shorter than 32 goes as its first and its last 16 bytes, the
// overlap left out.
__attribute__((target("avx2,popcnt"))) size_t WeightsAvx2(const char* p, const char* end) {
  // Needs at least 16 bytes and a processor with AVX2, both checked by EscapedBytes. The 1 per
  // byte goes into `bytes` at the start; what follows adds only the extras. A text of 200 bytes
  // takes one step of 128, one of 64, and then the last 8 through the final load.
  constexpr size_t kExtra = kForwarderEscapedCharacter - 1;
  size_t bytes = static_cast<size_t>(end - p);
  if (end - p < 32) {
    const __m256i v =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(end - 16), reinterpret_cast<const __m128i*>(p));
    // The upper half of `v` is the last 16 bytes, of which the first 32 - n were already in the
    // lower half. For n = 20 the shift is 28, which keeps bits 28 to 31, the last 4 bytes. For n =
    // 16 it is 32, valid only because the shifted value has 64 bits, and the upper half drops out
    // entirely.
    return bytes + BlockExtra(v, static_cast<uint32_t>(0xFFFFu | (~uint64_t{0} << (48 - (end - p)))));
  }
  // Four sets of lanes, so that none waits on another's sum.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top_bit = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i sums = zero;
  while (end - p >= 128) {
    __m256i escaped_a = zero;
    __m256i escaped_b = zero;
    __m256i escaped_c = zero;
    __m256i escaped_d = zero;
    // A lane holds at most 255, so the counts must be summed into `sums` before a 256th step, that
    // is after at most 32640 bytes.
    for (int step = 0; step < 255 && end - p >= 128; ++step, p += 128) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
      // A marked lane is 0xFF, or -1, so subtracting it adds 1.
      escaped_a = _mm256_sub_epi8(escaped_a, EscapedOrOutsideLanes(a));
      escaped_b = _mm256_sub_epi8(escaped_b, EscapedOrOutsideLanes(b));
      escaped_c = _mm256_sub_epi8(escaped_c, EscapedOrOutsideLanes(c));
      escaped_d = _mm256_sub_epi8(escaped_d, EscapedOrOutsideLanes(d));
      // One test covers all 128 bytes, so pure ASCII text pays for a single branch. If any byte is
      // outside ASCII, all four blocks are corrected; a block without such bytes contributes 0.
      if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)), top_bit)) [[unlikely]] {
        bytes += AllOutsideExtra(a) + AllOutsideExtra(b) + AllOutsideExtra(c) + AllOutsideExtra(d);
      }
    }
    // Comparing with zero in _mm256_sad_epu8 adds up the byte lanes into four 64-bit sums, which
    // have room for any text.
    sums = _mm256_add_epi64(
        sums, _mm256_add_epi64(_mm256_add_epi64(_mm256_sad_epu8(escaped_a, zero), _mm256_sad_epu8(escaped_b, zero)),
                               _mm256_add_epi64(_mm256_sad_epu8(escaped_c, zero), _mm256_sad_epu8(escaped_d, zero))));
  }
  // Fewer than 128 bytes are left, so this runs at most once and a lane reaches at most 2.
  if (end - p >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i escaped = _mm256_sub_epi8(_mm256_sub_epi8(zero, EscapedOrOutsideLanes(a)), EscapedOrOutsideLanes(b));
    if (!_mm256_testz_si256(_mm256_or_si256(a, b), top_bit)) [[unlikely]] {
      bytes += AllOutsideExtra(a) + AllOutsideExtra(b);
    }
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(escaped, zero));
    p += 64;
  }
  // The four 64-bit sums become one count of marked bytes, each worth 5 beyond its own byte.
  const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  bytes += kExtra * static_cast<size_t>(_mm_cvtsi128_si64(halves) + _mm_extract_epi64(halves, 1));
  if (end - p >= 32) {
    bytes += BlockExtra(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), ~0u);
    p += 32;
  }
  if (const int rest = static_cast<int>(end - p); rest > 0) {
    // Loads the 32 bytes that end at `end`, reaching back over counted ones; the text has at least
    // 32 here, so the load stays inside it. With 8 bytes left the mask keeps the top 8 bits. A
    // rest of 0 is excluded because shifting by 32 is undefined.
    bytes += BlockExtra(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 32)), ~0u << (32 - rest));
  }
  return bytes;
}
#endif

}  // namespace

size_t AcpTranscriptForwarder::EscapedBytes(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t bytes = 0;
#if defined(__x86_64__)
  // Shorter texts go to the code below, because WeightsAvx2 loads 16 bytes from each end.
  if (end - p >= 16 && json::internal::HasWideScan()) return WeightsAvx2(p, end);
#endif
#if defined(__SSE2__)
  // Sixteen weights at a time, summed in byte lanes: at most 21 blocks
  // between two horizontal sums, since a lane gains at most 12 per block.
  const __m128i one = _mm_set1_epi8(1);
  const __m128i five = _mm_set1_epi8(kForwarderEscapedCharacter - 1);
  const __m128i six = _mm_set1_epi8(kForwarderEscapedCharacter);
  while (end - p >= json::internal::kScanBlock) {
    __m128i sum = _mm_setzero_si128();
    // 21 blocks of weight 12 reach 252 in a lane; a 22nd could make it 264 and overflow the byte.
    for (int n = 0; n < 21 && end - p >= json::internal::kScanBlock; ++n, p += json::internal::kScanBlock) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Escaped ASCII and every byte outside ASCII weigh 6 so far...
      __m128i weight = _mm_add_epi8(one, _mm_and_si128(json::internal::WriteStops(v, /*relaxed=*/false), five));
      // ...a continuation byte nothing, a four-byte lead two escapes.
      const __m128i continuation = _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xC0)));
      // The upper bound also shuts out ASCII, which as signed bytes lies above 0xEF. The result is
      // F0-F7 alone, which end at 1 + 5 + 6 = 12.
      const __m128i four_byte_lead = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF))),
                                                   _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xF8))));
      weight = _mm_sub_epi8(weight, _mm_and_si128(continuation, six));
      weight = _mm_add_epi8(weight, _mm_and_si128(four_byte_lead, six));
      sum = _mm_add_epi8(sum, weight);
    }
    const __m128i halves = _mm_sad_epu8(sum, _mm_setzero_si128());
    // Each half sums eight lanes of at most 252, at most 2016, so reading 32 bits of it loses
    // nothing.
    bytes += static_cast<size_t>(_mm_cvtsi128_si32(halves)) +
             static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
  }
#endif
  // Handles what is left after the blocks, or the whole text when it is short or no vector code
  // was built.
  for (; p < end; ++p) bytes += kForwarderWeights[static_cast<unsigned char>(*p)];
  return bytes;
}

namespace {

// The weights of the texts an envelope holds, the test of each written out
// so that each has a branch of its own to predict.
template <size_t... kText>
size_t TextWeights(const AcpEventEnvelope& e, std::index_sequence<kText...>) {
  return ((e.*kForwarderTexts[kText] ? AcpTranscriptForwarder::EscapedBytes(*(e.*kForwarderTexts[kText])) : 0) + ...);
}

}  // namespace

// An envelope whose kind is "user_message" and that holds no other text is estimated at 1024 + 12
// = 1036 bytes.
size_t AcpTranscriptForwarder::EstimateBytes(const AcpEventEnvelope& e) {
  return kForwarderEnvelopeOverhead + EscapedBytes(std::string_view(e.kind)) +
         TextWeights(e, std::make_index_sequence<std::size(kForwarderTexts)>());
}

// Replaces the longest text by the marker, one at a time, until the estimate fits. Length is
// judged by size(), not by escaped weight. Each round shortens one text to the marker's length and
// no text is replaced twice, so the loop ends. The result may still exceed max_bytes, as kind and
// short texts are left alone. A max_bytes of 0 replaces all listed texts longer than the marker.
bool AcpTranscriptForwarder::CapEnvelope(AcpEventEnvelope& e, size_t max_bytes) {
  bool capped = false;
  for (size_t estimate = EstimateBytes(e); estimate > max_bytes;) {
    std::optional<std::string>* largest = nullptr;
    for (std::optional<std::string> AcpEventEnvelope::*text : kForwarderTexts) {
      if ((e.*text) && (largest == nullptr || (e.*text)->size() > (*largest)->size())) largest = &(e.*text);
    }
    if (largest == nullptr || (*largest)->size() <= kOversizeLineMarker.size()) break;
    *largest = std::string(kOversizeLineMarker);
    capped = true;
    estimate = EstimateBytes(e);
  }
  return capped;
}

// Errors for which sending the same batch again is pointless: SendWithRetryAsync returns them
// instead of waiting, and SendOrMarkAsync answers them with markers.
bool AcpTranscriptForwarder::IsUnsendable(const Error& error) {
  return error.Is(ErrorReason::kTooLarge) || error.Is(ErrorReason::kInvalid);
}

std::vector<AcpEventEnvelope> AcpTranscriptForwarder::DropSupersededEphemerals(
    std::vector<AcpEventEnvelope> envelopes) {
  std::set<std::string, std::less<>> finalised;
  std::set<std::pair<std::string, std::string>> latest_partial;
  std::vector<bool> keep(envelopes.size(), true);
  // Walks from newest to oldest, so whatever is already recorded came later. For one item,
  // partial, partial, final leaves only the final, while a partial that follows the final is kept.
  // Partials of the same item but different kinds do not replace each other. Only ephemerals are
  // dropped, and those took no number, so the sequence gets no hole.
  for (size_t i = envelopes.size(); i-- > 0;) {
    const AcpEventEnvelope& envelope = envelopes[i];
    if (!envelope.item_id) continue;
    if (!envelope.ephemeral) {
      finalised.insert(*envelope.item_id);
      continue;
    }
    if (finalised.contains(*envelope.item_id) || !latest_partial.emplace(*envelope.item_id, envelope.kind).second) {
      keep[i] = false;
    }
  }
  std::vector<AcpEventEnvelope> kept;
  kept.reserve(envelopes.size());
  for (size_t i = 0; i < envelopes.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(envelopes[i]));
  }
  return kept;
}

void AcpTranscriptForwarder::AppendPending(std::vector<AcpEventEnvelope> envelopes) {
  for (AcpEventEnvelope& envelope : envelopes) pending_.push_back(std::move(envelope));
}

std::vector<AcpEventEnvelope> AcpTranscriptForwarder::DequeuePendingBatch() {
  std::vector<AcpEventEnvelope> batch;
  size_t total = 0;
  while (!pending_.empty()) {
    const size_t estimate = EstimateBytes(pending_.front());
    // An ephemeral over the budget is discarded. A numbered envelope must not be, so it goes out
    // alone when it is too big. If only such ephemerals were pending, the batch comes back empty
    // and ForwardAsync goes round again.
    if (pending_.front().ephemeral && estimate > setup_.options.max_batch_bytes) {
      pending_.pop_front();
      continue;
    }
    total += estimate;
    // With a budget of 100 and estimates of 60, 30 and 20, the first two leave together (90) and
    // the third stays at the front for the next batch (110 is too much).
    if (!batch.empty() && total > setup_.options.max_batch_bytes) break;
    batch.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  return batch;
}

void AcpTranscriptForwarder::RecordUserMessage(const AcpEventEnvelope& envelope) {
  if (envelope.kind != "user_message" || envelope.ephemeral || !envelope.item_id || envelope.item_id->empty()) return;
  {
    std::lock_guard lock(mutex_);
    // The first number recorded for an item id stands; a repeat is ignored. The entry is made
    // before the envelope is sent, so it proves nothing until persisted_seq_ reaches its number.
    if (user_messages_.emplace(*envelope.item_id, envelope.seq).second) {
      user_message_order_.push_back(*envelope.item_id);
      // Forgets the oldest id once the memory is full. AwaitPersistedAsync then no longer finds
      // it, even if it was persisted.
      if (user_message_order_.size() > kUserMessageMemory) {
        user_messages_.erase(user_message_order_.front());
        user_message_order_.pop_front();
      }
    }
  }
  changed_.Pulse();
}

void AcpTranscriptForwarder::RecordPersisted(int64_t sequence) {
  {
    std::lock_guard lock(mutex_);
    // Takes the maximum so that an ack with a lower value cannot move the progress backwards.
    persisted_seq_ = std::max(persisted_seq_, sequence);
  }
  changed_.Pulse();
}

asio::awaitable<Result<std::optional<std::vector<AcpEventEnvelope>>>> AcpTranscriptForwarder::DrainNewEnvelopesAsync(
    CancelToken cancel) {
  std::optional<AcpEventEnvelope> next = co_await setup_.reader->ReadAsync(cancel);
  if (!next) {
    // The reader returns nothing both at its end and when cancelled; the token tells the two
    // apart. An empty optional from here means the source has ended, and the loop finishes
    // normally.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    co_return std::optional<std::vector<AcpEventEnvelope>>();
  }
  // At most a batch's budget is taken at once: the rest waits in the
  // reader's queue, which is bounded in bytes and holds the agent back.
  std::vector<AcpEventEnvelope> drained;
  size_t drained_bytes = 0;
  while (next) {
    // Ephemerals take no number, so dropping or losing one leaves no gap for the server to report.
    if (!next->ephemeral) next->seq = next_seq_++;
    size_t estimate = EstimateBytes(*next);
    if (estimate > setup_.options.max_envelope_bytes) {
      CapEnvelope(*next, setup_.options.max_envelope_bytes);
      setup_.logger.Log(kLogForwarderEnvelopeCapped, next->seq, next->kind, estimate,
                        setup_.options.max_envelope_bytes);
      estimate = EstimateBytes(*next);
    }
    RecordUserMessage(*next);
    drained.push_back(std::move(*next));
    drained_bytes += estimate;
    // Tested after the envelope was added, so the total can pass the budget by part of one
    // envelope. DequeuePendingBatch splits what was drained to fit.
    if (drained_bytes >= setup_.options.max_batch_bytes) break;
    next = setup_.reader->TryRead();
  }
  co_return std::optional<std::vector<AcpEventEnvelope>>(DropSupersededEphemerals(std::move(drained)));
}

asio::awaitable<Result<AcpBatchAck>> AcpTranscriptForwarder::SendWithRetryAsync(
    const std::vector<AcpEventEnvelope>& batch, CancelToken cancel) {
  std::chrono::nanoseconds delay = setup_.options.initial_retry_delay;
  bool stall_reported = false;
  while (true) {
    // The sender takes the batch by move, so each attempt gets its own copy and the original
    // remains for the next one.
    std::vector<AcpEventEnvelope> copy = batch;
    Result<AcpBatchAck> ack = co_await sender_->SendBatchAsync(std::move(copy), cancel);
    if (ack) co_return ack;
    // Checked before the failure is logged, so a send broken off by cancellation is not reported
    // as a failed one.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (IsUnsendable(ack.error())) co_return ack;
    const int64_t first = batch.empty() ? -1 : batch.front().seq;
    const int64_t last = batch.empty() ? -1 : batch.back().seq;
    setup_.logger.Log(kLogForwarderSendFailed, first, last, ForwarderMilliseconds(delay), ack.error().message);
    // The warning comes once per batch, when the delay has grown to its maximum. If the delays
    // began at 1 s with a maximum of 8 s, they would run 1, 2, 4, 8, 8, and the fourth failure
    // would log it.
    if (!stall_reported && delay >= setup_.options.max_retry_delay) {
      stall_reported = true;
      setup_.logger.Log(kLogForwarderSendStalled, first, last, ForwarderMilliseconds(delay), ack.error().message);
    }
    if (!co_await clock_.Wait(delay, cancel)) co_return Error::Cancelled();
    delay = std::min(delay * 2, setup_.options.max_retry_delay);
  }
}

asio::awaitable<Result<void>> AcpTranscriptForwarder::RunAsync(CancelToken cancel) {
  Result<void> ended;
  try {
    ended = co_await ForwardAsync(cancel);
  } catch (const std::exception& failure) {
    ended = Error::Make(ErrorReason::kInvalidOperation, failure.what());
  }
  // Stands after the try block so that it runs however the loop ended; otherwise
  // AwaitPersistedAsync would sit out its full timeout.
  EndLoop();
  // Cancellation through the caller's own token is a normal end. A cancelled error from elsewhere,
  // with this token still live, is returned as a failure.
  if (!ended && ended.error().IsCancelled() && cancel.IsCancelled()) co_return Result<void>();
  co_return ended;
}

void AcpTranscriptForwarder::EndLoop() {
  first_acceptance_.TrySet(false);
  {
    std::lock_guard lock(mutex_);
    // Set before the pulse, so a waiter woken by it sees the loop as ended.
    completed_ = true;
  }
  changed_.Pulse();
}

asio::awaitable<Result<void>> AcpTranscriptForwarder::ForwardAsync(CancelToken cancel) {
  bool opening_pending = setup_.initial_envelope.has_value();
  ResendState resend;
  while (true) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    Result<std::optional<std::vector<AcpEventEnvelope>>> next =
        co_await NextBatchAsync(opening_pending, resend.from, cancel);
    if (!next) co_return next.error();
    if (!*next) co_return Result<void>();
    std::vector<AcpEventEnvelope>& batch = **next;
    if (batch.empty()) continue;
    Result<AcpBatchAck> answer = co_await SendOrMarkAsync(batch, cancel);
    if (!answer) co_return answer.error();
    Result<bool> goes_on = co_await TakeAckAsync(*answer, resend, cancel);
    if (!goes_on) co_return goes_on.error();
    if (!*goes_on) co_return Result<void>();
  }
}

// Picks the next batch in a fixed order: envelopes to resend, then the opening, then pending_,
// then the reader. The reader is awaited only when the others have nothing, so an ended source is
// noticed only after all earlier envelopes were dealt with.
asio::awaitable<Result<std::optional<std::vector<AcpEventEnvelope>>>> AcpTranscriptForwarder::NextBatchAsync(
    bool& opening_pending, std::optional<int64_t>& resend_from, CancelToken cancel) {
  std::vector<AcpEventEnvelope> batch;
  if (resend_from) {
    // With 5, 6 and 7 in flight and a gap at 6, this sends 6 and 7 again. Ephemerals of the first
    // attempt are not repeated, as they were not stored.
    for (auto it = in_flight_.lower_bound(*resend_from); it != in_flight_.end(); ++it) batch.push_back(it->second);
    // Nothing in flight lies at or after the gap, so new envelopes are taken instead. The count of
    // repeated gaps is kept, and the stall limit still applies.
    if (batch.empty()) resend_from.reset();
  }
  if (batch.empty() && opening_pending) {
    opening_pending = false;
    const AcpEventEnvelope& opening = *setup_.initial_envelope;
    in_flight_[opening.seq] = opening;
    highest_sent_ = opening.seq;
    batch.push_back(opening);
  }
  if (batch.empty()) {
    if (pending_.empty()) {
      Result<std::optional<std::vector<AcpEventEnvelope>>> drained = co_await DrainNewEnvelopesAsync(cancel);
      if (!drained) co_return drained.error();
      if (!*drained) co_return std::optional<std::vector<AcpEventEnvelope>>();
      AppendPending(std::move(**drained));
    }
    batch = DequeuePendingBatch();
    for (const AcpEventEnvelope& envelope : batch) {
      if (envelope.ephemeral) continue;
      // Stored before the send, so that a gap ack finds the envelope here. Ephemerals stay out of
      // both fields: highest_sent_ is compared with the accepted number, and they have no number
      // to accept.
      in_flight_[envelope.seq] = envelope;
      highest_sent_ = envelope.seq;
    }
  }
  co_return std::optional<std::vector<AcpEventEnvelope>>(std::move(batch));
}

asio::awaitable<Result<AcpBatchAck>> AcpTranscriptForwarder::SendOrMarkAsync(std::vector<AcpEventEnvelope>& batch,
                                                                             CancelToken cancel) {
  Result<AcpBatchAck> answer = co_await SendWithRetryAsync(batch, cancel);
  if (!answer && IsUnsendable(answer.error())) {
    // Sent again as markers: the numbers stay whole, and a marker batch is
    // small enough for any connection.
    setup_.logger.Log(kLogForwarderBatchUnsendable, batch.front().seq, batch.back().seq, answer.error().message);
    for (AcpEventEnvelope& envelope : batch) {
      CapEnvelope(envelope, 0);
      // The stored copy becomes the marker version too, or a later gap would resend the texts that
      // could not be sent. An ephemeral is passed over because its unassigned number may equal
      // that of a stored envelope.
      if (auto kept = in_flight_.find(envelope.seq); kept != in_flight_.end() && !envelope.ephemeral) {
        kept->second = envelope;
      }
    }
    answer = co_await SendWithRetryAsync(batch, cancel);
  }
  co_return answer;
}

// Returns true to go on and false to end the loop without an error. An ack is a rejection, an
// acceptance (no expected number) or a gap, tested in that order.
asio::awaitable<Result<bool>> AcpTranscriptForwarder::TakeAckAsync(const AcpBatchAck& ack, ResendState& resend,
                                                                   CancelToken cancel) {
  if (ack.rejected) {
    setup_.logger.Log(kLogForwarderRejected);
    in_flight_.clear();
    stopped_ = true;
    co_return false;
  }
  if (!ack.expected_next_seq) {
    resend = ResendState{};
    // An acceptance has to cover all that was sent. With 7 as the highest number sent, an accepted
    // 5 without a gap means the server takes no more, and the loop stops; an accepted 7 clears
    // everything up to 7.
    if (ack.accepted_seq < highest_sent_) {
      setup_.logger.Log(kLogForwarderTerminalDrop, ack.accepted_seq, highest_sent_);
      in_flight_.clear();
      stopped_ = true;
      co_return false;
    }
    in_flight_.erase(in_flight_.begin(), in_flight_.upper_bound(ack.accepted_seq));
    RecordPersisted(ack.persisted_seq);
    // After resuming at 41 the target is 42, so an ack that merely repeats 41, as for a batch of
    // ephemerals, does not count as the first acceptance.
    if (first_acceptance_target_ <= ack.accepted_seq) first_acceptance_.TrySet(true);
    co_return true;
  }
  const int64_t gap = *ack.expected_next_seq;
  // A gap at a new number is resent at once. The same number again counts as no progress and waits
  // first. With gap_stall_attempts at 3, the fourth ack in a row naming that number stops the
  // loop.
  if (!resend.last_gap || *resend.last_gap != gap) {
    resend.last_gap = gap;
    resend.gap_attempts = 0;
  } else {
    ++resend.gap_attempts;
    if (resend.gap_attempts >= setup_.options.gap_stall_attempts) {
      setup_.logger.Log(kLogForwarderGapStall, gap, resend.gap_attempts);
      in_flight_.clear();
      stopped_ = true;
      co_return false;
    }
    if (!co_await clock_.Wait(setup_.options.gap_resend_delay, cancel)) co_return Error::Cancelled();
  }
  resend.from = gap;
  co_return true;
}

asio::awaitable<Result<std::map<std::string, int64_t>>> AcpTranscriptForwarder::AwaitPersistedAsync(
    std::vector<std::string> item_ids, std::chrono::nanoseconds timeout, CancelToken cancel) {
  // A set, so that an id given twice counts once; otherwise found could never reach the wanted
  // size.
  const std::set<std::string> wanted(item_ids.begin(), item_ids.end());
  std::map<std::string, int64_t> found;
  if (wanted.empty()) co_return found;
  const Clock& clock = clock_;
  const Clock::SteadyTime deadline = clock.SteadyNow() + timeout;
  while (true) {
    bool completed = false;
    uint64_t version = 0;
    found.clear();
    {
      std::lock_guard lock(mutex_);
      completed = completed_;
      for (const std::string& id : wanted) {
        auto known = user_messages_.find(id);
        if (known != user_messages_.end() && known->second <= persisted_seq_) found.emplace(id, known->second);
      }
      // Read under the same lock as the state. The writers change the state first and pulse
      // afterwards, so a change missed by this look raises the version beyond it and ends the wait
      // below.
      version = changed_.Version();
    }
    const Clock::SteadyTime now = clock.SteadyNow();
    // On a timeout or after the loop has ended, the caller gets what was found so far, possibly
    // nothing, rather than an error. A timeout of zero makes this a single look.
    if (found.size() == wanted.size() || now >= deadline || completed) co_return found;
    // Restarted with the time that remains, so repeated wake-ups do not extend the deadline. When
    // the limit expires, the loop looks once more and returns; only the caller's own token gives
    // an error.
    TimeLimit limit = co_await TimeLimit::Start(clock, deadline - now, cancel);
    co_await changed_.WaitBeyond(version, limit.Token());
    if (cancel.IsCancelled()) co_return Error::Cancelled();
  }
}

}  // namespace drav

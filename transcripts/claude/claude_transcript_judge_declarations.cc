/*
 * Finds the human turns and the human refusals of tool calls in a JSON-lines transcript, reading
 * only what was appended since the last run. Read loads the saved scan state, passes it through
 * Scan for the main transcript and then its subagents, saves it if it changed, and builds
 * declarations once nothing is left to read. Scan moves a byte cursor per file within a shared
 * budget. ScanChunk searches raw bytes first and parses only candidate lines; a refusal is
 * collected without its tool, which is filled in by finding the call with the same id, before the
 * chunk joins the state.
 */
#include "transcripts/claude/claude_transcript_judge_declarations.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/fs/atomic_write.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/harness/claude/claude_subagent_files.h"
#include "core/json/json.h"
#include "core/json/string_scan.h"
#include "core/policy/claude/claude_action_normalizer.h"
#include "core/policy/policy_judge.h"
#include "core/policy/policy_snapshot_store.h"
#include "transcripts/claude/claude_transcript_events.h"
#include "transcripts/claude/user_messages.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/transcript_text.h"

#include "schema/tolvane/agent/v2/events.pb.h"

namespace drav {

namespace {

using Ext = JsonElementExtensions;

// Block size of NextLineFeed, which looks for nothing but a line feed and keeps none of what it
// reads.
constexpr size_t kSkipBlock = 65536;
// A scan reads through two buffers of this size: small enough that both
// stay in a core's own cache while the kernel copies into them and the
// search passes over them.
constexpr size_t kBlock = 256 << 10;
constexpr std::string_view kSource = "transcript";
constexpr std::string_view kUnknownTool = "unknown";
// The session id of the projection context that tells human turns apart.
constexpr std::string_view kJudgeSession = "judge";

// A plain byte search that knows nothing of JSON: a hit may lie inside a string value, so it marks
// a line as worth parsing and proves nothing about its structure.
bool JudgeHasBytes(std::string_view line, std::string_view needle) {
  return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

// An id the judge takes: 1 to 128 characters.
std::optional<std::string> Reference(const std::optional<std::string>& text) {
  // The length is counted in UTF-16 units, not bytes. A longer id becomes no id instead of a cut
  // one, because a cut id would no longer name the same thing.
  if (!text || text->empty() || Utf16Length(*text) > ClaudeJudgeScanLimits::kReference) return std::nullopt;
  return text;
}

// A byte sequence looked for in raw transcript bytes, with two of its bytes
// that are rarely found at that distance in JSON lines: a search compares
// those two bytes at 16 positions at once and checks the whole needle only
// where both match.
struct Needle {
  // `first` and `second` are offsets into `text` and must lie inside it: the vector loads read at
  // these offsets, and their bounds check reserves only the longest needle's length past a step.
  // For "tool_result" the offsets 4 and 10 pick the '_' and the last 't'.
  std::string_view text;
  size_t first = 0;
  size_t second = 0;
};

// Bounds how far past a step's start positions a vector load or a full comparison can reach.
template <size_t N>
size_t LongestNeedle(const std::array<Needle, N>& needles) {
  size_t longest = 0;
  for (const Needle& needle : needles) longest = std::max(longest, needle.text.size());
  return longest;
}

bool HoldsNeedleAt(std::string_view bytes, size_t at, const Needle& needle) {
  // The length check comes first, so that memcmp is not reached for a needle that would run past
  // the end.
  return at + needle.text.size() <= bytes.size() &&
         std::memcmp(bytes.data() + at, needle.text.data(), needle.text.size()) == 0;
}

// The vector loops of FindAny, one lane set per width: each compares every
// needle's two bytes at kBytes positions at once into one bit per position.
#if defined(__SSE2__)
struct BaselineLanes {
  static constexpr size_t kBytes = 16;
  using Vector = __m128i;
  static void Set(char c, Vector& into) { into = _mm_set1_epi8(c); }
  static uint64_t Matches(const char* block, const Needle& needle, const Vector& first, const Vector& second) {
    // Loading at the needle's own offsets makes bit p stand for a needle that starts at block[p],
    // not for the place of the compared byte. With offsets 4 and 10, bit 3 is set when block[7]
    // and block[13] both match. The loads are unaligned because a region may start at any address.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + needle.first));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + needle.second));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
  }
};
#endif

#if defined(__x86_64__)
// These functions are built for AVX2 whatever the target of the rest of the file, so they may run
// only after the processor was found to have it. Vectors go in and out by reference, which keeps
// 256-bit values out of calls between functions built for different targets.
struct WideLanes {
  static constexpr size_t kBytes = 32;
  using Vector = __m256i;
  __attribute__((target("avx2"))) static void Set(char c, Vector& into) { into = _mm256_set1_epi8(c); }
  __attribute__((target("avx2"))) static uint64_t Matches(const char* block, const Needle& needle, const Vector& first,
                                                          const Vector& second) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + needle.first));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + needle.second));
    // The 32-bit mask comes back as a signed int. Without the cast a match at position 31 would be
    // sign-extended into the upper half of the result and report 32 positions that do not exist.
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second))));
  }
};

struct WidestLanes {
  static constexpr size_t kBytes = 64;
  using Vector = __m512i;
  __attribute__((target("avx512f,avx512bw"))) static void Set(char c, Vector& into) { into = _mm512_set1_epi8(c); }
  __attribute__((target("avx512f,avx512bw"))) static uint64_t Matches(const char* block, const Needle& needle,
                                                                      const Vector& first, const Vector& second) {
    const __mmask64 a = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(block + needle.first), first);
    // The second comparison is masked by the first, so a bit survives only where both bytes match;
    // this replaces the separate AND of the narrower lanes.
    return _mm512_mask_cmpeq_epi8_mask(a, _mm512_loadu_si512(block + needle.second), second);
  }
};
#endif

// FindAny's loop over `Lanes::kBytes` bytes at a time: answers a match's
// start, or npos with `at` at the first byte it did not look at (the bytes
// too few for a whole step are left to a narrower loop).
template <class Lanes, size_t N>
[[gnu::always_inline]] inline size_t FindAnyIn(std::string_view bytes, size_t& at,
                                               const std::array<Needle, N>& needles) {
  const size_t longest = LongestNeedle(needles);
  std::array<typename Lanes::Vector, N> firsts;
  std::array<typename Lanes::Vector, N> seconds;
  for (size_t i = 0; i < N; ++i) {
    Lanes::Set(needles[i].text[needles[i].first], firsts[i]);
    Lanes::Set(needles[i].text[needles[i].second], seconds[i]);
  }
  // The condition leaves room for a whole step plus the longest needle, so neither the offset
  // loads nor the comparison at the step's last position runs past the end. With 16-byte lanes and
  // "queued_command" (14 bytes) as the longest, a step needs 30 bytes from `at`.
  for (; at + Lanes::kBytes + longest <= bytes.size(); at += Lanes::kBytes) {
    const char* block = bytes.data() + at;
    std::array<uint64_t, N> masks;
    uint64_t hits = 0;
    for (size_t i = 0; i < N; ++i) {
      masks[i] = Lanes::Matches(block, needles[i], firsts[i], seconds[i]);
      // One combined mask lets a step without candidates, whichever needle is meant, be passed
      // with a single test.
      hits |= masks[i];
    }
    // Clearing the lowest set bit each time visits candidates in rising order, so the first one
    // confirmed is the earliest start: 0b10100 is tried at bit 2, becomes 0b10000 and is tried at
    // bit 4.
    for (; hits != 0; hits &= hits - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(hits));
      for (size_t i = 0; i < N; ++i) {
        // The two-byte match can be accidental, so the whole needle is compared before a position
        // is answered. Which needle matched is not reported, only where.
        if ((masks[i] >> bit & 1) != 0 && HoldsNeedleAt(bytes, at + bit, needles[i])) return at + bit;
      }
    }
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
// The loop template has no target of its own; being inlined into this wrapper is what lets it use
// AVX2 instructions. FindAnyWidest does the same for AVX-512.
template <size_t N>
__attribute__((target("avx2"))) size_t FindAnyWide(std::string_view bytes, size_t& at,
                                                   const std::array<Needle, N>& needles) {
  return FindAnyIn<WideLanes>(bytes, at, needles);
}

template <size_t N>
__attribute__((target("avx512f,avx512bw"))) size_t FindAnyWidest(std::string_view bytes, size_t& at,
                                                                 const std::array<Needle, N>& needles) {
  return FindAnyIn<WidestLanes>(bytes, at, needles);
}
#endif

// The start of the earliest occurrence of any of `needles` in `bytes` at or
// after `from`, or npos. The widest loop the processor has goes first.
template <size_t N>
size_t FindAny(std::string_view bytes, size_t from, const std::array<Needle, N>& needles) {
  // `at` is passed on by reference, so each loop starts where the wider one stopped. For 100 bytes
  // and a longest needle of 14, the 64-byte loop takes one step to 64, the 32-byte loop cannot
  // step (64+32+14 is over 100), the 16-byte loop steps to 80, and the last 20 positions are
  // checked singly.
  size_t at = from;
  size_t found = std::string_view::npos;
#if defined(__x86_64__)
  if (json::internal::UseWidestScan()) found = FindAnyWidest(bytes, at, needles);
  if (found == std::string_view::npos && json::internal::UseWideScan()) found = FindAnyWide(bytes, at, needles);
#endif
#if defined(__SSE2__)
  if (found == std::string_view::npos) found = FindAnyIn<BaselineLanes>(bytes, at, needles);
#endif
  if (found != std::string_view::npos) return found;
  // Covers the tail too short for a vector step, and the whole input where no vector loop was
  // built.
  for (; at < bytes.size(); ++at) {
    for (const Needle& needle : needles) {
      if (HoldsNeedleAt(bytes, at, needle)) return at;
    }
  }
  return std::string_view::npos;
}

// Calls `fn` with each line of `region` (whole lines, each ending in a line
// feed) that holds any of `needles`, in order, each line once; stops when
// `fn` answers false. The needles are looked for over the whole region,
// never line by line: most lines hold none, and one search passes them at
// memory speed.
template <size_t N, class Fn>
void ForLinesHolding(std::string_view region, const std::array<Needle, N>& needles, Fn fn) {
  for (size_t from = 0; from < region.size();) {
    const size_t hit = FindAny(region, from, needles);
    if (hit == std::string_view::npos) return;
    // The search goes back from the hit to the line's start. It cannot re-enter a line already
    // given: when `from` is above zero, the byte just before it is the line feed that ended that
    // line.
    const void* before = hit == 0 ? nullptr : ::memrchr(region.data(), '\n', hit);
    const size_t start = before ? static_cast<size_t>(static_cast<const char*>(before) - region.data()) + 1 : 0;
    const void* after = ::memchr(region.data() + hit, '\n', region.size() - hit);
    const size_t end = after ? static_cast<size_t>(static_cast<const char*>(after) - region.data()) : region.size();
    if (!fn(region.substr(start, end - start))) return;
    // Continuing after the line's end, not after the hit, is what gives a line with several
    // needles only once.
    from = end + 1;
  }
}

// What the scan looks for: refusals hold "tool_result", human turns
// "\"user\"" or "queued_command"; the calls of refusals "\"tool_use\"".
constexpr std::array<Needle, 3> kScanNeedles = {Needle{"tool_result", 4, 10}, Needle{"\"user\"", 1, 5},
                                                Needle{"queued_command", 0, 6}};
// The quotes are part of the needle, so a longer word that merely contains tool_use does not
// match. Offsets 1 and 9 pick the first 't' and the closing quote.
constexpr std::array<Needle, 1> kCallNeedles = {Needle{"\"tool_use\"", 1, 9}};

// Fills the whole buffer or fails. Short reads are continued and interrupted ones retried; end of
// file is an error here, because callers ask only for bytes inside the length they took from
// fstat. pread leaves the descriptor's position alone, so blocks can be read in any order.
Result<void> JudgeReadExactly(int fd, const std::string& path, int64_t offset, char* into, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "Could not read", path);
    }
    if (got == 0) return Error::Make(ErrorReason::kIo, "The transcript '" + path + "' ended before its length.");
    done += static_cast<size_t>(got);
  }
  return {};
}

// The content may be a string or an array of blocks. Any other shape gives no text, which
// IsHumanRejection answers with false.
std::optional<std::string> JudgeResultText(const JsonNode& item) {
  const std::optional<JsonNode> content = Ext::Prop(item, "content");
  if (!content) return std::nullopt;
  if (content->kind() == JsonNode::Kind::kString) return content->StringValue();
  if (content->kind() == JsonNode::Kind::kArray) return TranscriptText::JoinTextBlocks(*content, "text", "text");
  return std::nullopt;
}

bool FlagSet(const JsonMembers& root, std::string_view name) { return Ext::Bool(root, name) == true; }

// Answers the turn a line stands for, or nothing when the line is not a human's. The caller hands
// over one context for all the lines of a chunk, in file order, so projection state carries over
// from line to line.
std::optional<ClaudeJudgeScanTurn> HumanTurn(std::string_view line, TranscriptContext& context) {
  Result<JsonDocument> document = JsonDocument::View(line);
  if (!document) return std::nullopt;
  const JsonMembers root(*document);
  if (root.node().kind() != JsonNode::Kind::kObject) return std::nullopt;
  // Meta and sidechain lines are ruled out before the costlier projection.
  if (FlagSet(root, "isMeta") || FlagSet(root, "isSidechain")) return std::nullopt;
  const std::optional<std::string> uuid = Ext::Str(root, "uuid");
  if (!uuid) return std::nullopt;
  const std::optional<json::Guid> id = ClaudeTranscriptEvents::UuidOf(*uuid);
  if (!id) return std::nullopt;
  const std::shared_ptr<const ProjectionResult> projected =
      ClaudeTranscriptEvents::Instance().Project(line, 0, json::DateTimeOffset{}, context);
  for (const CanonicalEvent& event : projected->events()) {
    // A line can project to several events; only one that carries the line's own uuid may speak
    // for it.
    if (event.event_id != *id) continue;
    const auto* message = std::get_if<std::shared_ptr<schema::UserMessageReceived>>(&event.payload);
    if (message == nullptr || *message == nullptr) continue;
    std::string label;
    const std::string& text = (*message)->content();
    // Text the harness put in under the user's role disqualifies the whole line, not just this
    // event. `label` is filled by the call and not used here.
    if (UserPromptDisplay::IsHarnessPayload(std::string_view(text), label)) return std::nullopt;
    return ClaudeJudgeScanTurn{.id = *uuid, .prompt_id = Reference(Ext::Str(root, "promptId"))};
  }
  return std::nullopt;
}

// Appends one entry for each refused result in the line. The entries have no tool name yet: a
// result holds only the id of its call, and ResolveIn adds the name and target from the line of
// the call itself.
void CollectRefusals(const std::string& file, std::string_view line, std::vector<ClaudeJudgeScanRefusal>& found) {
  Result<JsonDocument> document = JsonDocument::View(line);
  if (!document) return;
  const JsonMembers root(*document);
  if (Ext::Str(root, "type") != "user") return;
  const std::optional<JsonNode> message = Ext::Obj(root, "message");
  const std::optional<JsonNode> content = message ? Ext::Arr(*message, "content") : std::nullopt;
  if (!content) return;
  const std::optional<std::string> prompt_id = Ext::Str(root, "promptId");
  const std::optional<std::string> timestamp = Ext::Str(root, "timestamp");
  const std::vector<JsonNode> items = content->Items();
  const auto is_result = [](const JsonNode& item) { return Ext::Str(item, "type") == "tool_result"; };
  // toolUseResult belongs to the line, not to one result. It is used only when the line holds
  // exactly one tool_result; with two, the refusal text could not be told to belong to either, and
  // both would be taken as refused.
  const bool single = std::count_if(items.begin(), items.end(), is_result) == 1;
  const std::optional<std::string> tool_use_result = single ? Ext::Str(root, "toolUseResult") : std::nullopt;
  for (const JsonNode& item : items) {
    // The refusal wording alone is not enough: a result that is not marked as an error is passed
    // over even if its text matches.
    if (item.kind() != JsonNode::Kind::kObject || !is_result(item) || Ext::Bool(item, "is_error") != true) continue;
    const std::optional<std::string> call_id = Ext::Str(item, "tool_use_id");
    if (!call_id || call_id->empty()) continue;
    // Either place may hold the wording: the result's own content, or the line's toolUseResult
    // when it can be attributed.
    if (!ClaudeJudgeDeclarationReader::IsHumanRejection(JudgeResultText(item)) &&
        !ClaudeJudgeDeclarationReader::IsHumanRejection(tool_use_result)) {
      continue;
    }
    found.push_back(ClaudeJudgeScanRefusal{
        .file = file, .call_id = *call_id, .prompt_id = prompt_id, .timestamp = timestamp, .clipped = false});
  }
}

// What a call line adds to a refusal. `clipped` records that the target was cut, which later makes
// Declare answer that its list is not complete.
struct FoundCall {
  std::string tool_name;
  std::string target;
  bool clipped = false;
};

// Finds the tool_use block with this id by parsing the line. The byte search before it is not
// proof, since the same id also stands in the result that answers the call.
std::optional<FoundCall> CallIn(std::string_view line, std::string_view call_id,
                                const std::optional<std::string>& cwd) {
  Result<JsonDocument> document = JsonDocument::View(line);
  if (!document) return std::nullopt;
  const std::optional<JsonNode> message = Ext::Obj(document->Root(), "message");
  const std::optional<JsonNode> content = message ? Ext::Arr(*message, "content") : std::nullopt;
  if (!content) return std::nullopt;
  for (const JsonNode& item : content->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || Ext::Str(item, "type") != "tool_use" ||
        Ext::Str(item, "id") != call_id) {
      continue;
    }
    std::optional<std::string> name = Ext::Str(item, "name");
    // A block without a name cannot resolve anything, because the tool name is what marks a
    // refusal as resolved.
    if (!name) continue;
    const std::optional<JsonNode> input = Ext::Prop(item, "input");
    const std::optional<json::JsonElement> element =
        input ? std::optional<json::JsonElement>(input->ToElement()) : std::nullopt;
    // The target is derived from the normalized action, not from the raw input, with `cwd` passed
    // along for the normalizer.
    const CanonicalAction action = ClaudeActionNormalizer::Normalize(*name, element, cwd);
    std::string target = PolicyJudgeTarget::Of(action);
    FoundCall call{.tool_name = std::move(*name)};
    // An over-long target is kept as a prefix and flagged, so that the judge still sees the start
    // of it but is not told that it has everything.
    if (Utf16Length(target) > ClaudeJudgeScanLimits::kTarget) {
      target = std::string(Utf16Prefix(target, ClaudeJudgeScanLimits::kTarget));
      call.clipped = true;
    }
    call.target = std::move(target);
    return call;
  }
  return std::nullopt;
}

// The tool name doubles as the marker: ResolveIn sets name, target and clipped together, so a
// refusal has all three or is still open.
bool IsResolved(const ClaudeJudgeScanRefusal& refusal) { return refusal.tool_name.has_value(); }

// True for an empty list as well, so a chunk without refusals starts no search for calls.
bool AllResolved(const std::vector<ClaudeJudgeScanRefusal>& refusals) {
  return std::all_of(refusals.begin(), refusals.end(), IsResolved);
}

// Resolves what it can of `refusals` from one line; true once all are.
bool ResolveIn(std::vector<ClaudeJudgeScanRefusal>& refusals, std::string_view line,
               const std::optional<std::string>& cwd) {
  // The cheap byte checks come first, and parsing follows only for a line that holds both a call
  // and the id of an open refusal. A line without a call changes nothing, but the answer still
  // tells whether work remains.
  if (!JudgeHasBytes(line, "\"tool_use\"")) return AllResolved(refusals);
  for (ClaudeJudgeScanRefusal& refusal : refusals) {
    if (IsResolved(refusal) || !JudgeHasBytes(line, refusal.call_id)) continue;
    if (std::optional<FoundCall> call = CallIn(line, refusal.call_id, cwd)) {
      refusal.tool_name = std::move(call->tool_name);
      refusal.target = std::move(call->target);
      refusal.clipped = call->clipped;
    }
  }
  return AllResolved(refusals);
}

// Resolves from the lines of `region` that hold a call; true once all are.
bool ResolveRegion(std::vector<ClaudeJudgeScanRefusal>& refusals, std::string_view region,
                   const std::optional<std::string>& cwd) {
  bool all = AllResolved(refusals);
  if (all) return true;
  ForLinesHolding(region, kCallNeedles, [&](std::string_view line) {
    all = ResolveIn(refusals, line, cwd);
    // Answering false ends the search as soon as the last open refusal is resolved.
    return !all;
  });
  return all;
}

// Resolves from the file's first `end` bytes (whole lines: `end` follows a
// line feed), read in blocks so that a long transcript is never held whole.
Result<void> ResolveBackward(std::vector<ClaudeJudgeScanRefusal>& refusals, int fd, const std::string& path,
                             int64_t end, const std::optional<std::string>& cwd) {
  // Holds the unfinished line at the end of a block until its line feed is read. Despite the
  // function's name the file is read forward from byte 0; "backward" is meant from the refusal's
  // point of view.
  std::string carry;
  std::string block;
  for (int64_t at = 0; at < end;) {
    const size_t count = static_cast<size_t>(std::min<int64_t>(kBlock, end - at));
    block.resize(count);
    if (Result<void> read = JudgeReadExactly(fd, path, at, block.data(), count); !read) return read.error();
    at += static_cast<int64_t>(count);
    std::string_view bytes(block);
    const size_t last = bytes.rfind('\n');
    // A block without a line feed lies inside one long line, so all of it is added to the carry.
    if (last == std::string_view::npos) {
      carry.append(bytes);
      continue;
    }
    std::string_view whole = bytes.substr(0, last + 1);
    if (!carry.empty()) {
      const size_t first = whole.find('\n');
      // Completes the line begun in an earlier block: a carry of {"a and a block that starts with
      // ":1} and a line feed give {"a":1}. That piece is then taken off the block, so the rest
      // starts at a line's beginning.
      carry.append(whole.substr(0, first + 1));
      if (ResolveIn(refusals, std::string_view(carry).substr(0, carry.size() - 1), cwd)) return {};
      whole.remove_prefix(first + 1);
      carry.clear();
    }
    if (ResolveRegion(refusals, whole, cwd)) return {};
    carry.assign(bytes.substr(last + 1));
  }
  // Empty when `end` follows a line feed, as it should. Success only means that the bytes were
  // read: refusals whose call was not found stay open, and Declare names their tool unknown.
  if (!carry.empty()) (void)ResolveIn(refusals, carry, cwd);
  return {};
}

// The absolute offset of the first line feed at or after `from`; none when
// the file ends first.
Result<std::optional<int64_t>> NextLineFeed(int fd, const std::string& path, int64_t from, int64_t length) {
  std::string block(kSkipBlock, '\0');
  for (int64_t at = from; at < length;) {
    const size_t count = static_cast<size_t>(std::min<int64_t>(kSkipBlock, length - at));
    if (Result<void> read = JudgeReadExactly(fd, path, at, block.data(), count); !read) return read.error();
    if (const void* found = ::memchr(block.data(), '\n', count)) {
      // Turns the position inside the block into one in the file. The caller can tell three
      // outcomes apart: a read error, no line feed up to `length`, and this offset.
      return std::optional<int64_t>(at + (static_cast<const char*>(found) - block.data()));
    }
    at += static_cast<int64_t>(count);
  }
  return std::optional<int64_t>();
}

// Removes the old cursor before adding the new one, so a path has one cursor and CursorOffset
// finds no outdated one. The offset must be 0 or follow a line feed, since the next scan takes it
// as a line's start.
void Advance(ClaudeJudgeScanState& state, const std::string& path, int64_t offset) {
  std::vector<ClaudeJudgeScanCursor>& cursors = *state.cursors;
  std::erase_if(cursors, [&](const ClaudeJudgeScanCursor& cursor) { return cursor.path == path; });
  cursors.push_back(ClaudeJudgeScanCursor{.path = path, .offset = offset});
}

// A count above zero makes Declare answer "not complete" from then on; within a state only
// RestartReplaced takes it away.
void AddDropped(ClaudeJudgeScanState& state, const std::string& file, int32_t count) {
  (*state.dropped_refusals)[file] += count;
}

// Lists are never null inside a scan: a loaded state without one was
// replaced by a new state.
void FillLists(ClaudeJudgeScanState& state) {
  if (!state.cursors) state.cursors.emplace();
  if (!state.turns) state.turns.emplace();
  if (!state.refusals) state.refusals.emplace();
  if (!state.dropped_refusals) state.dropped_refusals.emplace();
}

// A file without a cursor has not been read yet and starts at its first byte.
int64_t CursorOffset(const ClaudeJudgeScanState& state, const std::string& path) {
  for (const ClaudeJudgeScanCursor& cursor : *state.cursors) {
    if (cursor.path == path) return cursor.offset;
  }
  return 0;
}

// A file shorter than its cursor was replaced: what it gave is dropped and
// its cursor goes back to the start.
void RestartReplaced(ClaudeJudgeScanState& state, const std::string& path, bool collect_turns) {
  // The turns can be cleared as a whole because Read collects them from the main transcript alone.
  // Refusals of several files share one list and are therefore picked out by path.
  if (collect_turns) state.turns->clear();
  std::erase_if(*state.refusals, [&](const ClaudeJudgeScanRefusal& refusal) { return refusal.file == path; });
  state.dropped_refusals->Erase(path);
  Advance(state, path, 0);
}

// What one chunk of a file held, and how much of it ended in whole lines.
struct ScannedChunk {
  // `found` may still hold open refusals when the chunk is returned. `consumed` counts from the
  // chunk's start to just after its last line feed and is 0 when there was none. `blocks` chooses
  // the buffer for the next read and tells Scan whether earlier blocks have already been
  // overwritten.
  std::vector<ClaudeJudgeScanRefusal> found;
  std::vector<ClaudeJudgeScanTurn> turns;
  int64_t consumed = 0;
  int32_t blocks = 0;
};

// The chunk is read in blocks through two buffers: each block's whole
// lines are searched as one region, a line across two blocks on its own,
// and a refusal is resolved against this block and the one before it.
Result<ScannedChunk> ScanChunk(int fd, const std::string& path, int64_t offset, int64_t take, bool collect_turns,
                               const std::optional<std::string>& cwd) {
  // A take smaller than a block gets buffers of just that size. `take` must be above zero, which
  // Scan ensures by returning earlier when nothing is pending or the budget is spent.
  const size_t block_size = static_cast<size_t>(std::min<int64_t>(kBlock, take));
  // Not zero-filled first: the reads fill them.
  std::array<std::unique_ptr<char[]>, 2> buffers = {std::make_unique_for_overwrite<char[]>(block_size),
                                                    std::make_unique_for_overwrite<char[]>(block_size)};
  // Exists only when turns are collected; the lambda below tests `collect_turns` before it
  // dereferences this.
  std::unique_ptr<TranscriptContext> context;
  if (collect_turns)
    context = ClaudeTranscriptEvents::Instance().CreateContext(std::string(kJudgeSession), std::nullopt);
  ScannedChunk chunk;
  std::vector<ClaudeJudgeScanRefusal>& found = chunk.found;
  const auto collect = [&](std::string_view region) {
    ForLinesHolding(region, kScanNeedles, [&](std::string_view line) {
      if (ClaudeJudgeDeclarationReader::IsRefusalCandidate(line)) CollectRefusals(path, line, found);
      if (collect_turns && ClaudeJudgeDeclarationReader::IsTurnCandidate(line)) {
        if (std::optional<ClaudeJudgeScanTurn> turn = HumanTurn(line, *context))
          chunk.turns.push_back(std::move(*turn));
      }
      return true;
    });
  };
  std::string carry;
  std::string straddle;
  // A view into the other buffer, not a copy. Because the buffers alternate, it stays valid while
  // one more block is read: block 2 overwrites block 0 while this still points at block 1.
  std::string_view previous;
  for (int64_t done = 0; done < take; ++chunk.blocks) {
    const size_t count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block_size), take - done));
    char* into = buffers[chunk.blocks % 2].get();
    if (Result<void> read = JudgeReadExactly(fd, path, offset + done, into, count); !read) return read.error();
    const std::string_view bytes(into, count);
    done += static_cast<int64_t>(count);
    const size_t last = bytes.rfind('\n');
    if (last == std::string_view::npos) {
      carry.append(bytes);
      // The next read goes into the buffer this view points at: with block 0 as `previous` and no
      // line feed in block 1, block 2 would overwrite it. Clearing it keeps a later search from
      // reading bytes of another block as the old lines.
      previous = {};
      continue;
    }
    std::string_view region = bytes.substr(0, last + 1);
    straddle.clear();
    if (!carry.empty()) {
      const size_t first = region.find('\n');
      // The line across the blocks is joined and searched before the rest of the region, so
      // refusals and turns are collected in file order.
      straddle = std::move(carry);
      straddle.append(region.substr(0, first + 1));
      region.remove_prefix(first + 1);
      collect(straddle);
    }
    // Also gives the moved-from carry a defined value again, so it has to run whether or not there
    // was a straddling line.
    carry.assign(bytes.substr(last + 1));
    collect(region);
    // The search runs from the older bytes to the newer, as a call stands before its result, and
    // stops once nothing is open. Refusals left open from earlier blocks are tried again here too.
    if (!AllResolved(found)) {
      (void)(ResolveRegion(found, previous, cwd) || ResolveRegion(found, straddle, cwd) ||
             ResolveRegion(found, region, cwd));
    }
    previous = region;
    // Leaves out the unfinished line after the last line feed. With one block of 1000 bytes and
    // its last line feed at 899, the tail is 100 bytes and 900 are consumed.
    chunk.consumed = done - static_cast<int64_t>(count - last - 1);
  }
  return chunk;
}

// The chunk's turns and refusals join the state's, each list kept to its
// limit (the refusals dropped from the front counted for their files).
void KeepChunk(ClaudeJudgeScanState& state, ScannedChunk chunk) {
  // Turns over the limit leave from the front, oldest first, and are not counted, unlike refusals:
  // their loss does not affect whether the refusals are complete.
  for (ClaudeJudgeScanTurn& turn : chunk.turns) {
    state.turns->push_back(std::move(turn));
    if (state.turns->size() > ClaudeJudgeScanLimits::kTurns) state.turns->erase(state.turns->begin());
  }
  std::vector<ClaudeJudgeScanRefusal>& found = chunk.found;
  if (!found.empty()) {
    std::vector<ClaudeJudgeScanRefusal>& refusals = *state.refusals;
    refusals.insert(refusals.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    if (refusals.size() > ClaudeJudgeScanLimits::kRefusals) {
      const size_t excess = refusals.size() - ClaudeJudgeScanLimits::kRefusals;
      // Counting has to come before the erase, since the file name is read from the entries about
      // to go.
      for (size_t i = 0; i < excess; ++i) AddDropped(state, refusals[i].file, 1);
      refusals.erase(refusals.begin(), refusals.begin() + static_cast<std::ptrdiff_t>(excess));
    }
  }
}

// The lists are left unset here; Scan fills them in before it uses them.
ClaudeJudgeScanState NewJudgeState(const std::string& transcript) {
  ClaudeJudgeScanState state;
  state.transcript = transcript;
  return state;
}

}  // namespace

std::string ClaudeJudgeDeclarationReader::StatePath(const ConfigRoot& config, std::string_view session_id) {
  return config.Path({"policy", "judge", PolicySnapshotStore::Sanitize(session_id) + ".json"});
}

// Answers a usable state in all cases: when the saved one is missing, unreadable or malformed,
// scanning just begins anew at the files' start.
ClaudeJudgeScanState ClaudeJudgeDeclarationReader::Load(const std::optional<std::string>& state_path,
                                                        const std::string& transcript) {
  if (!state_path) return NewJudgeState(transcript);
  Result<std::string> text = SharedFileText::ReadAllTextShared(*state_path);
  if (!text) return NewJudgeState(transcript);
  Result<ClaudeJudgeScanState> state = json::Read<ClaudeJudgeScanState>(*text);
  // Cursors and lists belong to one main transcript, so a state saved for another path is
  // discarded whole. dropped_refusals is not required: a state without it gets an empty one from
  // FillLists.
  if (!state || state->transcript != transcript || !state->cursors || !state->turns || !state->refusals) {
    return NewJudgeState(transcript);
  }
  FillLists(*state);
  return std::move(*state);
}

// Best effort: a failure is not reported, since the cost is only that the next Read scans the same
// bytes again.
void ClaudeJudgeDeclarationReader::Save(const std::optional<std::string>& state_path,
                                        const ClaudeJudgeScanState& state) {
  if (!state_path) return;
  const std::optional<std::string> directory = DirectoryPart(*state_path);
  // The directory is ensured before the write, so that the atomic write has a place for its
  // temporary file.
  if (!directory || !OwnerOnlyDirectory::Ensure(*directory)) return;
  Result<std::string> text = json::Write(state);
  if (!text) return;
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.temporary_name = WideTemporaryName;
  (void)WriteFileAtomic(*state_path, *text, options);
}

// Answers true when the file was read up to its last whole line, false when another pass is
// needed, and an error when it could not be read. `budget` is shared between files and lowered by
// the bytes consumed; `changed` is only ever set here, so one flag can serve several calls.
Result<bool> ClaudeJudgeDeclarationReader::Scan(ClaudeJudgeScanState& state, const std::string& path,
                                                bool collect_turns, const std::optional<std::string>& cwd,
                                                int64_t& budget, int64_t line_limit, bool& changed) {
  FillLists(state);
  Result<UniqueFd> opened = OpenRegularFileForRead(path);
  if (!opened) return opened.error();
  const int fd = opened->get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error::FromErrno(errno, "Could not examine", path);
  // The length is taken once, and bytes appended during the scan wait for the next one.
  const int64_t length = info.st_size;
  int64_t offset = CursorOffset(state, path);
  if (length < offset) {
    // The cursor goes back with what it gave: left where it was, a file that
    // grows past it again before the next scan would be read from there.
    offset = 0;
    RestartReplaced(state, path, collect_turns);
    changed = true;
  }
  // Comes before the budget check, so that a file with nothing new counts as complete even after
  // another file used up the budget.
  if (length == offset) return true;
  if (budget <= 0) return false;
  const int64_t pending = length - offset;
  const int64_t take = std::min(budget, pending);
  Result<ScannedChunk> chunk = ScanChunk(fd, path, offset, take, collect_turns, cwd);
  if (!chunk) return chunk.error();
  if (chunk->consumed == 0) {
    // The last line is still being written.
    if (take == pending) return true;
    // ScanChunk saw no line feed in the bytes it took, so the search can start right after them.
    Result<std::optional<int64_t>> line_feed = NextLineFeed(fd, path, offset + take, length);
    if (!line_feed) return line_feed.error();
    // A line a whole read could take waits for the next one; a longer one
    // is skipped for good, and counted so that the refusals it may have
    // held are never declared complete.
    if (*line_feed && **line_feed + 1 - offset > line_limit) {
      Advance(state, path, **line_feed + 1);
      AddDropped(state, path, 1);
      changed = true;
    }
    return false;
  }
  // A call further back than the block before its refusal: read the file
  // from its start up to what this scan consumed.
  if (!AllResolved(chunk->found) && (offset > 0 || chunk->blocks > 2)) {
    if (Result<void> back = ResolveBackward(chunk->found, fd, path, offset + chunk->consumed, cwd); !back) {
      return back.error();
    }
  }
  // The state changes only once the whole chunk was read.
  const int64_t consumed = chunk->consumed;
  // Only whole lines are charged. The unfinished tail is read again by the next scan, and what
  // ResolveBackward read does not count.
  budget -= consumed;
  changed = true;
  KeepChunk(state, std::move(*chunk));
  // The cursor moves together with the kept results. Moving it without them would lose refusals,
  // and keeping them without moving it would collect them twice.
  Advance(state, path, offset + consumed);
  // True even when an unfinished last line remains, since it cannot be judged before its line feed
  // arrives.
  return take == pending;
}

std::vector<std::string> ClaudeJudgeDeclarationReader::SubagentTranscripts(const std::string& transcript) {
  return ClaudeSubagentFiles::AllTranscripts(transcript);
}

// `more` tells the caller whether another call could get further. An unavailable answer with
// `more` set means that scanning is not finished yet; without it, the transcript is missing or
// could not be read.
ClaudeJudgeDeclarations ClaudeJudgeDeclarationReader::Read(const std::optional<std::string>& transcript,
                                                           const std::optional<std::string>& tool_use_id,
                                                           const std::optional<std::string>& cwd,
                                                           const std::optional<std::string>& state_path, int64_t budget,
                                                           bool& more) {
  more = false;
  if (!transcript || transcript->empty()) return ClaudeJudgeDeclarations::Unavailable();
  try {
    ClaudeJudgeScanState state = Load(state_path, *transcript);
    // The main transcript is scanned first and so has first claim on the bytes; subagents share
    // what remains.
    int64_t left = budget;
    bool changed = false;
    Result<bool> main = Scan(state, *transcript, true, cwd, left, budget, changed);
    // Returns before Save, so the state on disk stays as it was.
    if (!main) return ClaudeJudgeDeclarations::Unavailable();
    bool complete = *main;
    bool refusals_complete = true;
    for (const std::string& subagent : SubagentTranscripts(*transcript)) {
      Result<bool> scanned = Scan(state, subagent, false, cwd, left, budget, changed);
      if (!scanned) {
        // A subagent file that cannot be read does not hold back the main transcript's turns. It
        // ends the loop and marks the refusals as not complete, while `complete` is left alone, so
        // declarations are still given.
        refusals_complete = false;
        break;
      }
      complete = complete && *scanned;
    }
    // Has to come before the return below: a pass that ran out of budget keeps its progress only
    // through this write.
    if (changed) Save(state_path, state);
    more = !complete;
    if (!complete) return ClaudeJudgeDeclarations::Unavailable();
    ClaudeJudgeDeclarations declarations;
    // Without turns the member stays unset, so that no turn set is declared instead of an empty
    // one.
    if (!state.turns->empty()) {
      PolicyJudgeTurnSetV1 turns;
      for (const ClaudeJudgeScanTurn& turn : *state.turns) {
        turns.user_messages.push_back(PolicyJudgeDeclaredTurnV1{.id = turn.id, .prompt_id = turn.prompt_id});
      }
      turns.tool_use_id = Reference(tool_use_id);
      declarations.turns = std::move(turns);
    }
    declarations.refusals = Declare(state, refusals_complete);
    return declarations;
  } catch (const std::exception&) {
    // Reset because the exception may come after `more` was set; leaving it true would have Warm
    // repeat a pass that throws.
    more = false;
    return ClaudeJudgeDeclarations::Unavailable();
  }
}

// Repeats Read for its effect on the saved state and discards the declarations. Progress passes
// from one pass to the next through the state file alone. Cancellation is checked between passes,
// so a running one is finished first.
int32_t ClaudeJudgeDeclarationReader::Warm(const std::string& transcript, const std::optional<std::string>& cwd,
                                           const std::optional<std::string>& state_path, int64_t budget,
                                           const CancelToken& cancel) {
  int32_t passes = 0;
  while (passes < ClaudeJudgeScanLimits::kWarmPasses && !cancel.IsCancelled()) {
    bool more = false;
    (void)Read(transcript, std::nullopt, cwd, state_path, budget, more);
    ++passes;
    if (!more) break;
  }
  return passes;
}

// Builds the list of refusals from the state. `complete` can only go from true to false on the
// way: each entry cut, left out or unresolved, and each refusal dropped earlier, clears it.
PolicyJudgeRefusalsV1 ClaudeJudgeDeclarationReader::Declare(const ClaudeJudgeScanState& state, bool complete) {
  static const std::vector<ClaudeJudgeScanRefusal> kNone;
  const std::vector<ClaudeJudgeScanRefusal>& held = state.refusals ? *state.refusals : kNone;
  if (held.size() > ClaudeJudgeScanLimits::kDeclaredRefusals) complete = false;
  if (state.dropped_refusals) {
    for (const auto& [file, count] : *state.dropped_refusals) {
      if (count > 0) complete = false;
    }
  }
  // Found order, newest timestamp first; later found first among equals.
  std::vector<const ClaudeJudgeScanRefusal*> order;
  order.reserve(held.size());
  // Reversing first and sorting stably puts the later found first among equals: A at 10:00, B
  // without a time and C at 10:00 are pushed as C, B, A and end as C, A, B.
  for (auto it = held.rbegin(); it != held.rend(); ++it) order.push_back(&*it);
  std::stable_sort(order.begin(), order.end(), [](const ClaudeJudgeScanRefusal* a, const ClaudeJudgeScanRefusal* b) {
    // Entries without a timestamp go last and count as equal to each other, which gives
    // stable_sort the consistent order it requires.
    if (!a->timestamp || !b->timestamp) return a->timestamp.has_value() && !b->timestamp.has_value();
    // The timestamps are compared as text, which follows time only as long as they share one
    // format.
    return *a->timestamp > *b->timestamp;
  });
  // Cutting after the sort is what keeps the newest; the check on `held` at the top has already
  // cleared `complete` for this case.
  if (order.size() > ClaudeJudgeScanLimits::kDeclaredRefusals) order.resize(ClaudeJudgeScanLimits::kDeclaredRefusals);
  PolicyJudgeRefusalsV1 declared{.complete = false, .source = std::string(kSource)};
  for (const ClaudeJudgeScanRefusal* refusal : order) {
    // An entry whose call id is too long is left out, not shortened, as a cut id would point at no
    // call. An over-long prompt id below is merely omitted and leaves `complete` as it is.
    if (Utf16Length(refusal->call_id) > ClaudeJudgeScanLimits::kReference) {
      complete = false;
      continue;
    }
    PolicyJudgeDeclaredRefusalV1 entry{.tool_use_id = refusal->call_id, .prompt_id = Reference(refusal->prompt_id)};
    if (refusal->tool_name) {
      entry.tool = *refusal->tool_name;
      if (Utf16Length(entry.tool) > ClaudeJudgeScanLimits::kToolName) {
        entry.tool = std::string(Utf16Prefix(entry.tool, ClaudeJudgeScanLimits::kToolName));
        complete = false;
      }
      entry.target = refusal->target.value_or("");
      if (refusal->clipped) complete = false;
    } else {
      // The refusal is still declared when its call was not found, under a placeholder tool name
      // and with the list marked as not complete.
      entry.tool = std::string(kUnknownTool);
      complete = false;
    }
    declared.entries.push_back(std::move(entry));
  }
  declared.complete = complete;
  return declared;
}

// Results of tools are also written under the "user" role, so lines with a tool_result block are
// excluded here before they are parsed as turns.
bool ClaudeJudgeDeclarationReader::IsTurnCandidate(std::string_view line) {
  return (JudgeHasBytes(line, "\"user\"") || JudgeHasBytes(line, "queued_command")) &&
         !JudgeHasBytes(line, "\"type\":\"tool_result\"");
}

// The first phrase begins after "doesn't", whose apostrophe raw JSON may hold as an escape.
// IsHumanRejection checks the full wording later, on the decoded text.
bool ClaudeJudgeDeclarationReader::IsRefusalCandidate(std::string_view line) {
  return JudgeHasBytes(line, "tool_result") &&
         (JudgeHasBytes(line, "want to proceed with this tool use") || JudgeHasBytes(line, "User rejected tool use"));
}

// The wording must stand at the start, after white space and one optional "Error: ", so output
// that merely quotes it further in does not count as a refusal.
bool ClaudeJudgeDeclarationReader::IsHumanRejection(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  std::string_view rest = TrimWhiteSpaceStart(*text);
  // 7 is the length of "Error: " with its space.
  if (rest.starts_with("Error: ")) rest.remove_prefix(7);
  return rest.starts_with("The user doesn't want to proceed with this tool use") ||
         rest.starts_with("User rejected tool use");
}

ClaudeJudgeDeclarations ClaudeTranscriptJudgeDeclarations::Read(const std::optional<std::string>& transcript_path,
                                                                const std::optional<std::string>& tool_use_id,
                                                                const std::string& session_id, const std::string& cwd) {
  std::string key = session_id;
  // Dashes are removed, so a session id written with or without them leads to the same state file.
  // An id with nothing left gets no state path, and its scan is not saved.
  std::erase(key, '-');
  const std::optional<std::string> state_path =
      key.empty() ? std::nullopt : std::optional<std::string>(ClaudeJudgeDeclarationReader::StatePath(config_, key));
  // Not passed on: an unfinished scan looks unavailable to this caller, but its progress is saved
  // when there is a state path, and the next call continues from there.
  bool more = false;
  return ClaudeJudgeDeclarationReader::Read(transcript_path, tool_use_id,
                                            cwd.empty() ? std::nullopt : std::optional<std::string>(cwd), state_path,
                                            ClaudeJudgeScanLimits::kReadBudget, more);
}

}  // namespace drav

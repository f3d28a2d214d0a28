#include "daemon/permissions/consent_dialog_detector.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/base/ascii_text.h"
#include "core/base/utf16_length.h"
#include "core/base/utf8.h"
#include "core/json/string_scan.h"

namespace drav {

namespace {

constexpr char kEscape = '\x1b';
constexpr char kBell = '\x07';

// The room kept past a chunk's text in the buffer, for the search's reads
// of whole vectors past the last place a marker may start.
constexpr size_t kReadMargin = 32;

bool IsControlParameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }

template <bool kFold>
char Kept(char c) {
  return kFold ? ToLowerAscii(c) : c;
}

#if defined(__SSE2__)
// The sixteen bytes with their ASCII capitals made small: the capitals are
// moved to the bottom of the signed range, where one comparison finds them.
__m128i FoldAsciiCase(__m128i bytes) {
  const __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
  const __m128i capitals = _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + 26)));
  return _mm_or_si128(bytes, _mm_and_si128(capitals, _mm_set1_epi8(0x20)));
}
#endif

// Copies the bytes of `chunk` from `at` up to the next escape (or the end)
// to `out`, which it advances, with `kFold` their ASCII capitals made small;
// answers where the copy stopped. Output escapes come every few bytes, too
// often for a search and a copy call per run: sixteen bytes are stored at a
// time and kept up to the first escape among them (`out` never runs ahead
// of `at`, so the store stays in room for all of `chunk`).
template <bool kFold>
size_t CopyUpToEscape(std::string_view chunk, size_t at, char*& out) {
  const size_t n = chunk.size();
#if defined(__SSE2__)
  const __m128i escape = _mm_set1_epi8(kEscape);
  while (n - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk.data() + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), kFold ? FoldAsciiCase(bytes) : bytes);
    const int stops = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escape));
    if (stops != 0) {
      const auto kept = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
      out += kept;
      return at + kept;
    }
    out += 16;
    at += 16;
  }
#endif
  while (at < n && chunk[at] != kEscape) *out++ = Kept<kFold>(chunk[at++]);
  return at;
}

// Writes `chunk` without the escape sequences StripEscapes removes to `out`,
// which has room for all of `chunk`, with `kFold` its ASCII capitals made
// small; answers the end of what it wrote.
template <bool kFold>
char* StripEscapesTo(std::string_view chunk, char* out) {
  const size_t n = chunk.size();
  // The end of the last look-ahead of an operating-system command: the
  // first bell or line feed after it (or the end), and whether it was a
  // bell. A later command that starts before it ends at the same place.
  size_t scanned_to = 0;
  bool scanned_bell = false;
  size_t at = 0;
  while (at < n) {
    // Sequences often follow one another: the test on the byte lets the
    // processor go on before the block's test is in.
    if (chunk[at] != kEscape) {
      at = CopyUpToEscape<kFold>(chunk, at, out);
      if (at >= n) break;
    }
    size_t end = 0;  // one past a sequence to remove; 0: none
    const char kind = at + 1 < n ? chunk[at + 1] : '\0';
    if (kind == '[') {
      size_t j = at + 2;
      while (j < n && IsControlParameter(chunk[j])) ++j;
      if (j < n && IsAsciiLetter(chunk[j])) end = j + 1;
    } else if (kind == ']') {
      if (at + 2 > scanned_to) {
        size_t j = at + 2;
        while (j < n && chunk[j] != kBell && chunk[j] != '\n') ++j;
        scanned_to = j;
        scanned_bell = j < n && chunk[j] == kBell;
      }
      if (scanned_bell) end = scanned_to + 1;
    } else if (kind == '(' || kind == ')') {
      const char set = at + 2 < n ? chunk[at + 2] : '\0';
      if (set == 'A' || set == 'B' || set == '0' || set == '1' || set == '2') end = at + 3;
    } else if (kind == '=' || kind == '>') {
      end = at + 2;
    }
    if (end == 0) {
      *out++ = kEscape;
      ++at;
    } else {
      at = end;
    }
  }
  return out;
}

// The signatures' markers in one list, in the order of the signatures, each
// with its signature: what the search over a chunk's text takes, known when
// the search is compiled.
struct Marker {
  std::string_view text;
  size_t signature = 0;
};
constexpr Marker kMarkers[] = {
    {"bypass permissions mode", 0},        {"1. no, exit", 0},     {"2. yes, i accept", 0},
    {"do you trust the files in this", 1}, {"1. yes, proceed", 1},
};
constexpr std::string_view kMessages[] = {
    "Claude is blocked on the Bypass-Permissions consent dialog and cannot be accepted unattended. Accept it "
    "once by launching Claude interactively on this host and choosing \"Yes, I accept\" (or by setting "
    "\"skipDangerousModePermissionPrompt\": true in the Claude user settings), then retry the launch.",
    "Claude is blocked on the workspace-trust dialog and cannot be accepted unattended. Trust the folder once "
    "by launching Claude interactively in it, then retry the launch.",
};
constexpr size_t kMarkerCount = std::size(kMarkers);

constexpr size_t kShortestMarker = [] {
  size_t shortest = SIZE_MAX;
  for (const Marker& marker : kMarkers) shortest = std::min(shortest, marker.text.size());
  return shortest;
}();
constexpr size_t kLongestMarker = [] {
  size_t longest = 0;
  for (const Marker& marker : kMarkers) longest = std::max(longest, marker.text.size());
  return longest;
}();
static_assert(kShortestMarker >= 2);
static_assert(kReadMargin + kShortestMarker > 32, "the wide search reads 33 bytes from a marker's last start");

// The distinct pairs of first two bytes that start a marker.
struct MarkerStarts {
  std::array<std::pair<char, char>, kMarkerCount> pairs{};
  size_t count = 0;
};
constexpr MarkerStarts kStarts = [] {
  MarkerStarts starts;
  for (const Marker& marker : kMarkers) {
    const std::pair<char, char> start(marker.text[0], marker.text[1]);
    bool known = false;
    for (size_t i = 0; i < starts.count; ++i) known = known || starts.pairs[i] == start;
    if (!known) starts.pairs[starts.count++] = start;
  }
  return starts;
}();

// Calls `visit` with each place from `at` to `last_start` where a marker's
// first two bytes are, in order. Sixteen places at a time, every pair
// compared at once; the reads go up to 17 bytes past `last_start`.
template <typename Visit>
void ForEachMarkerStart(const char* text, size_t at, size_t last_start, const Visit& visit) {
#if defined(__SSE2__)
  for (; at <= last_start; at += 16) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + 1));
    __m128i starts = _mm_setzero_si128();
    for (size_t i = 0; i < kStarts.count; ++i) {
      const auto [a, b] = kStarts.pairs[i];
      starts = _mm_or_si128(
          starts, _mm_and_si128(_mm_cmpeq_epi8(first, _mm_set1_epi8(a)), _mm_cmpeq_epi8(second, _mm_set1_epi8(b))));
    }
    for (auto places = static_cast<unsigned>(_mm_movemask_epi8(starts)); places != 0; places &= places - 1) {
      visit(at + static_cast<size_t>(__builtin_ctz(places)));
    }
  }
#else
  for (; at <= last_start; ++at) visit(at);
#endif
}

#if defined(__x86_64__)
// ForEachMarkerStart thirty-two places at a time, for processors with AVX2;
// the reads go up to 33 bytes past `last_start`.
template <typename Visit>
__attribute__((target("avx2"))) void ForEachMarkerStartWide(const char* text, size_t at, size_t last_start,
                                                            const Visit& visit) {
  for (; at <= last_start; at += 32) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + 1));
    __m256i starts = _mm256_setzero_si256();
    for (size_t i = 0; i < kStarts.count; ++i) {
      const auto [a, b] = kStarts.pairs[i];
      starts = _mm256_or_si256(starts, _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8(a)),
                                                        _mm256_cmpeq_epi8(second, _mm256_set1_epi8(b))));
    }
    for (auto places = static_cast<uint32_t>(_mm256_movemask_epi8(starts)); places != 0; places &= places - 1) {
      visit(at + static_cast<size_t>(__builtin_ctz(places)));
    }
  }
}
#endif

}  // namespace

const std::vector<ConsentDialogDetector::Signature>& ConsentDialogDetector::Signatures() {
  static const std::vector<Signature> signatures = [] {
    std::vector<Signature> built;
    for (const std::string_view message : kMessages) built.push_back({{}, std::string(message)});
    for (const Marker& marker : kMarkers) built[marker.signature].markers.emplace_back(marker.text);
    return built;
  }();
  return signatures;
}

ConsentDialogDetector::ConsentDialogDetector() : last_ends_(kMarkerCount, 0), found_ends_(kMarkerCount, 0) {}

std::string ConsentDialogDetector::StripEscapes(std::string_view chunk) {
  std::string out(chunk.size(), '\0');
  out.resize(static_cast<size_t>(StripEscapesTo<false>(chunk, out.data()) - out.data()));
  return out;
}

size_t ConsentDialogDetector::AppendText(std::string_view chunk) {
  // The buffer only grows (and is filled only then): most chunks fit the
  // room a chunk before them left.
  const size_t room = buffered_ + chunk.size() + kReadMargin;
  if (buffer_.size() < room) buffer_.resize(std::max(room, buffer_.size() * 2));
  char* const text = buffer_.data();
  return static_cast<size_t>(StripEscapesTo<true>(chunk, text + buffered_) - text);
}

bool ConsentDialogDetector::FindMarkers(size_t fresh, size_t text_end) {
  std::fill(found_ends_.begin(), found_ends_.end(), 0);
  if (text_end < kShortestMarker) return false;
  const char* const text = buffer_.data();
  bool found = false;
  // A candidate is a place where a marker's first two bytes are; it is
  // confirmed against each marker that starts so and ends in the new text.
  const auto confirm = [&](size_t at) {
    for (size_t k = 0; k < kMarkerCount; ++k) {
      const std::string_view marker = kMarkers[k].text;
      const size_t end = at + marker.size();
      if (end > fresh && end <= text_end && text[at] == marker[0] && text[at + 1] == marker[1] &&
          std::memcmp(text + at, marker.data(), marker.size()) == 0) {
        found_ends_[k] = end;  // the candidates come in order: the last is kept
        found = true;
      }
    }
  };
  // Only an occurrence that ends in the new text is new; none may start
  // later than the shortest marker's length before the end.
  size_t at = fresh - std::min(fresh, kLongestMarker - 1);
  const size_t last_start = text_end - kShortestMarker;
#if defined(__x86_64__)
  if (json::internal::UseWideScan()) {
    ForEachMarkerStartWide(text, at, last_start, confirm);
    return found;
  }
#endif
  ForEachMarkerStart(text, at, last_start, confirm);
  return found;
}

std::optional<std::string> ConsentDialogDetector::Observe(std::string_view chunk) {
  if (verdict_) return verdict_;
  if (chunk.empty()) return std::nullopt;
  // The text goes straight behind the kept tail, without its escapes and
  // case folded: the markers are ASCII, so they are looked for in the bytes.
  const size_t fresh = buffered_;
  size_t text_end = AppendText(chunk);
  if (text_end == fresh) return std::nullopt;
  bool found = FindMarkers(fresh, text_end);
  const bool counting = std::any_of(last_ends_.begin(), last_ends_.end(), [](uint64_t end) { return end != 0; });
  if (found || counting) {
    // Unit numbers are needed. Each chunk is decoded on its own: a sequence
    // split across chunks becomes replacement characters, which count. The
    // escapes and the ASCII text are the same either way, so the repaired
    // text is looked at only where the chunk is not valid UTF-8.
    if (!json::IsValidUtf8(chunk)) {
      text_end = AppendText(json::ToValidUtf8(chunk));
      found = FindMarkers(fresh, text_end);
    }
    const std::string_view text(buffer_.data(), text_end);
    seen_units_ += Utf16Length(text.substr(fresh));
    for (size_t k = 0; k < last_ends_.size(); ++k) {
      if (found_ends_[k] != 0) last_ends_[k] = seen_units_ - Utf16Length(text.substr(found_ends_[k]));
    }
    // An occurrence counts while it lies wholly within the last
    // kMaxBufferUnits; one that no longer does never will again, and is
    // dropped.
    for (size_t k = 0; k < last_ends_.size(); ++k) {
      if (last_ends_[k] != 0 && last_ends_[k] + kMaxBufferUnits < seen_units_ + kMarkers[k].text.size()) {
        last_ends_[k] = 0;
      }
    }
    const std::vector<Signature>& signatures = Signatures();
    for (size_t s = 0; s < signatures.size(); ++s) {
      bool all = true;
      for (size_t k = 0; k < last_ends_.size(); ++k) {
        if (kMarkers[k].signature == s && last_ends_[k] == 0) all = false;
      }
      if (all) {
        verdict_ = signatures[s].message;
        return verdict_;
      }
    }
  }
  // What the next chunk's phrases may start in.
  buffered_ = std::min(text_end, kLongestMarker - 1);
  std::memmove(buffer_.data(), buffer_.data() + text_end - buffered_, buffered_);
  return std::nullopt;
}

}  // namespace drav

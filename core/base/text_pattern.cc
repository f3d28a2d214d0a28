#include "core/base/text_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace drav {
namespace {

// Bounds the work of one match so that a hostile subject cannot stall a
// thread; the patterns used here need a tiny fraction of it.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

}  // namespace

struct TextPattern::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }

  // One match from `start` into `data`; PCRE2's result code. `checked`: the
  // subject from `start` on was validated as UTF-8 by an earlier match of
  // this pass, so PCRE2 does not scan it again (which made a pass over many
  // matches quadratic in the subject's length).
  int MatchAt(std::string_view subject, size_t start, bool checked, pcre2_match_data* data) const {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       checked ? PCRE2_NO_UTF_CHECK : 0, data, context);
  }
};

namespace {

// Match data sized for the pattern, freed with the pass that uses it.
struct PatternMatchData {
  pcre2_match_data* data;
  explicit PatternMatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~PatternMatchData() { pcre2_match_data_free(data); }
  PatternMatchData(const PatternMatchData&) = delete;
  PatternMatchData& operator=(const PatternMatchData&) = delete;
};

// Where the pass goes on after the match [begin, end): at its end, or past
// one whole UTF-8 character after an empty match.
size_t NextMatchStart(std::string_view subject, size_t begin, size_t end) {
  if (end > begin) return end;
  size_t start = end + 1;
  while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
  return start;
}

}  // namespace

template <class Visit>
void TextPattern::ForEachMatch(std::string_view subject, Visit&& visit) const {
  // One piece of match data and one UTF-8 check for the whole pass: the
  // first match validates the subject, the later ones start at a character
  // boundary of the same subject.
  PatternMatchData match(impl_->code);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
  size_t start = 0;
  bool checked = false;
  while (start <= subject.size()) {
    if (impl_->MatchAt(subject, start, checked, match.data) <= 0) break;
    checked = true;
    const size_t begin = ovector[0];
    const size_t end = ovector[1];
    visit(ovector, pcre2_get_ovector_count(match.data));
    start = NextMatchStart(subject, begin, end);
  }
}

TextPattern::TextPattern(std::string_view pattern) : TextPattern(pattern, Options{}) {}

TextPattern::TextPattern(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                              &offset, nullptr);
  if (impl_->code == nullptr) {
    throw std::invalid_argument("invalid pattern at " + std::to_string(offset) + ": " + std::string(pattern));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  impl_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl_->context, kMatchLimit);
  pcre2_set_depth_limit(impl_->context, kDepthLimit);
}

TextPattern::~TextPattern() = default;

std::unique_ptr<TextPattern> TextPattern::TryCompile(std::string_view pattern) {
  try {
    return std::make_unique<TextPattern>(pattern);
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
}

std::optional<std::string> TextPattern::Match::Group(std::string_view subject, size_t index) const {
  if (index >= groups.size() || !groups[index]) return std::nullopt;
  return std::string(subject.substr(groups[index]->begin, groups[index]->end - groups[index]->begin));
}

namespace {

TextPattern::Match MatchFromOvector(const PCRE2_SIZE* ovector, uint32_t count) {
  TextPattern::Match match;
  match.groups.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    match.groups[i] = TextPattern::Match::Span{ovector[2 * i], ovector[2 * i + 1]};
  }
  return match;
}

}  // namespace

std::optional<TextPattern::Match> TextPattern::Find(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  PatternMatchData match(impl_->code);
  if (impl_->MatchAt(subject, start, false, match.data) <= 0) return std::nullopt;
  return MatchFromOvector(pcre2_get_ovector_pointer(match.data), pcre2_get_ovector_count(match.data));
}

std::vector<TextPattern::Match> TextPattern::FindAll(std::string_view subject) const {
  std::vector<Match> matches;
  ForEachMatch(subject,
               [&](const PCRE2_SIZE* ovector, uint32_t count) { matches.push_back(MatchFromOvector(ovector, count)); });
  return matches;
}

size_t TextPattern::GroupNumber(std::string_view name) const {
  std::string text(name);
  int number = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.c_str()));
  if (number < 0) {
    throw std::invalid_argument("no group named " + text);
  }
  return static_cast<size_t>(number);
}

std::string ReplaceMatches(const TextPattern& pattern, std::string_view subject, std::string_view replacement) {
  std::string out;
  out.reserve(subject.size());
  size_t copied = 0;
  pattern.ForEachMatch(subject, [&](const PCRE2_SIZE* ovector, uint32_t) {
    out.append(subject.substr(copied, ovector[0] - copied));
    out.append(replacement);
    copied = ovector[1];
  });
  out.append(subject.substr(copied));
  return out;
}

}  // namespace drav

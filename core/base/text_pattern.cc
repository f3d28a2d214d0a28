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
};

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

std::optional<std::string> TextPattern::Match::Group(std::string_view subject, size_t index) const {
  if (index >= groups.size() || !groups[index]) return std::nullopt;
  return std::string(subject.substr(groups[index]->begin, groups[index]->end - groups[index]->begin));
}

std::optional<TextPattern::Match> TextPattern::Find(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, data,
                       impl_->context);
  std::optional<Match> result;
  if (rc > 0) {
    uint32_t count = pcre2_get_ovector_count(data);
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    result.emplace();
    result->groups.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      result->groups[i] = Match::Span{ovector[2 * i], ovector[2 * i + 1]};
    }
  }
  pcre2_match_data_free(data);
  return result;
}

std::vector<TextPattern::Match> TextPattern::FindAll(std::string_view subject) const {
  std::vector<Match> matches;
  size_t start = 0;
  while (start <= subject.size()) {
    auto match = Find(subject, start);
    if (!match) break;
    auto span = *match->groups[0];
    matches.push_back(std::move(*match));
    if (span.end > span.begin) {
      start = span.end;
    } else {
      // An empty match: step over one whole UTF-8 character.
      start = span.end + 1;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    }
  }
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
  for (const TextPattern::Match& match : pattern.FindAll(subject)) {
    const TextPattern::Match::Span& whole = *match.groups[0];
    out.append(subject.substr(copied, whole.begin - copied));
    out.append(replacement);
    copied = whole.end;
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace drav

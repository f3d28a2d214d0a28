/*
 * Runs the two operations the pattern families share, an existence test and a replace-all, both on
 * top of a family's own Find. Each operation has its own MatchDeadline, and a search that runs too
 * long leaves as a MatchTimeoutError. Replace gathers its text in a local string and moves it to
 * the output last, so a throw leaves the output as it was.
 */
#include "recording/redaction/patterns/pattern_engine.h"

#include <cstring>
#include <memory>

#include <utf8proc.h>

namespace drav {

void MatchDeadline::Read() {
  const Clock::SteadyTime now = clock_.SteadyNow();
  // The first read only arms the deadline, so the time-out runs from the first check, not from
  // construction; even a time-out of zero throws no earlier than the second read.
  if (!started_) {
    started_ = true;
    deadline_ = now + timeout_;
    return;
  }
  if (now >= deadline_) throw MatchTimeoutError();
}

bool IsWord16(char16_t c) {
  // One bit per code unit, made once: the category look-up is too slow for
  // every unit of a text.
  static const std::unique_ptr<uint64_t[]> kBits = [] {
    auto bits = std::make_unique<uint64_t[]>(1024);
    std::memset(bits.get(), 0, 1024 * sizeof(uint64_t));
    for (uint32_t u = 0; u < 0x10000; ++u) {
      bool word;
      if (u < 0x80) {
        word = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        word = false;  // a surrogate half is tested alone
      } else {
        switch (utf8proc_category(static_cast<utf8proc_int32_t>(u))) {
          case UTF8PROC_CATEGORY_LU:
          case UTF8PROC_CATEGORY_LL:
          case UTF8PROC_CATEGORY_LT:
          case UTF8PROC_CATEGORY_LM:
          case UTF8PROC_CATEGORY_LO:
          case UTF8PROC_CATEGORY_MN:
          case UTF8PROC_CATEGORY_ND:
          case UTF8PROC_CATEGORY_PC:
            word = true;
            break;
          default:
            word = false;
            break;
        }
      }
      // The upper ten bits of a unit pick the word and the lower six the bit: '_' is 95, so word
      // 1, bit 31.
      if (word) bits[u >> 6] |= uint64_t{1} << (u & 63);
    }
    return bits;
  }();
  return ((kBits[c >> 6] >> (c & 63)) & 1) != 0;
}

bool SecretPattern::IsMatch(Text16 text, const Clock& clock) const {
  MatchDeadline deadline(clock, timeout_);
  PatternMatch match;
  return Find(text, 0, deadline, match);
}

namespace {

void AppendGroup(std::u16string& out, Text16 text, const GroupSpan& group) {
  if (group.matched()) out.append(text.substr(group.begin, group.end - group.begin));
}

void Expand(std::u16string& out, Text16 text, std::u16string_view replacement, const PatternMatch& match) {
  for (size_t i = 0; i < replacement.size(); ++i) {
    const char16_t c = replacement[i];
    // "$4" or a "$" at the end is copied as it stands, and "$12" is group 1 followed by a 2.
    if (c == u'$' && i + 1 < replacement.size() && replacement[i + 1] >= u'1' && replacement[i + 1] <= u'3') {
      AppendGroup(out, text, match.groups[replacement[i + 1] - u'0']);
      ++i;
      continue;
    }
    out.push_back(c);
  }
}

}  // namespace

bool SecretPattern::Replace(Text16 text, std::u16string_view replacement, const Clock& clock,
                            std::u16string& out) const {
  MatchDeadline deadline(clock, timeout_);
  PatternMatch match;
  size_t pos = 0;
  bool any = false;
  std::u16string result;
  while (pos <= text.size() && Find(text, pos, deadline, match)) {
    if (!any) {
      any = true;
      result.reserve(text.size() + 16);
    }
    result.append(text.substr(pos, match.begin - pos));
    Expand(result, text, replacement, match);
    // No family has an empty match; a guard all the same.
    pos = match.end > match.begin ? match.end : match.end + 1;
    // The unit stepped over after an empty match must be copied here, since the next round starts
    // behind it and the text would lose it.
    if (match.end == match.begin && match.begin < text.size()) result.push_back(text[match.begin]);
  }
  if (!any) return false;
  if (pos < text.size()) result.append(text.substr(pos));
  out = std::move(result);
  return true;
}

}  // namespace drav

#include "recording/redaction/patterns/spaced_assignment_pattern.h"

#include "recording/redaction/patterns/secret_words.h"

namespace drav {
namespace {

bool IsAssignmentNameUnit(char16_t c) { return c == u'.' || c == u'-' || IsWord16(c); }
bool IsAssignmentUpperUnit(char16_t c) { return (c >= u'A' && c <= u'Z') || IsAsciiDigit16(c) || c == u'_'; }
bool IsLineValueUnit(char16_t c) { return c != u'\r' && c != u'\n' && c != u'"' && c != u'\\'; }

// A secret word that no letter follows, so that `tokenizer` and `secretary`
// are no secrets while `SECRET_KEY`, `db.password` and `api_key2` are.
bool HoldsWholeSecretWord(Text16 text, size_t run, size_t name_end, MatchDeadline& deadline) {
  const Text16 part = text.substr(0, name_end);
  const auto ends_word = [&](size_t end) {
    return end == name_end || (!IsAsciiLetter16(text[end]) && text[end] != kKelvinSign);
  };
  for (size_t pos = run; pos + 3 <= name_end; ++pos) {
    if (!CanBeginSecretWord(part, pos)) continue;
    deadline.Check();
    if (ForEachSecretWord(part, pos, WordSeparators::kHyphenUnderscoreDot, ends_word)) return true;
  }
  return false;
}

bool AssignedNameLooksSecret(Text16 text, size_t run, size_t name_end, MatchDeadline& deadline) {
  if (HoldsWholeSecretWord(text, run, name_end, deadline)) return true;
  const Text16 name = text.substr(run, name_end - run);
  if (name.size() == 4 && FoldEqualsAt(text, run, "pass")) return true;
  if (SkipWhile(text, run, IsAssignmentUpperUnit) != name_end) return false;
  return name.ends_with(u"KEY") || name.ends_with(u"KEYS") || name.ends_with(u"PASS");
}

// A bare value runs to the end of its line, the blanks that end it left out.
size_t LineValueEnd(Text16 text, size_t value) {
  if (value >= text.size() || IsSpace16(text[value]) || text[value] == u'"' || text[value] == u'\\') {
    return Text16::npos;
  }
  size_t end = SkipWhile(text, value, IsLineValueUnit);
  while (IsSpace16(text[end - 1])) --end;
  return end;
}

}  // namespace

// A name holds neither blanks nor an equals sign, so the equals signs, taken
// in order, give the matches in order of their start.
bool SpacedAssignmentSecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  for (size_t equals = FindAscii(text, u'=', start); equals != Text16::npos;
       equals = FindAscii(text, u'=', equals + 1)) {
    if (equals + 1 < text.size() && text[equals + 1] == u'=') {
      ++equals;  // a comparison, and its second sign ends no name
      continue;
    }
    size_t name_end = equals;
    while (name_end > start && IsBlank16(text[name_end - 1])) --name_end;
    const size_t value = SkipWhile(text, equals + 1, IsBlank16);
    if (name_end == equals && value == equals + 1) continue;  // the shell-style family's
    size_t run = name_end;
    while (run > 0 && IsAssignmentNameUnit(text[run - 1])) --run;
    if (run == name_end) continue;
    deadline.Check();
    // The name begins where its run does or, as JSON text writes a line
    // break or a tab, right after one (the escape's letter joins the run).
    size_t name = Text16::npos;
    for (size_t at = run; at < name_end; ++at) {
      const bool begins =
          at == run ||
          (at >= 2 && text[at - 2] == u'\\' &&
           (FoldEquals(text[at - 1], 'n') || FoldEquals(text[at - 1], 'r') || FoldEquals(text[at - 1], 't')));
      if (begins && at >= start && AssignedNameLooksSecret(text, at, name_end, deadline)) {
        name = at;
        break;
      }
    }
    // Most names are no secret's: what the value refers to is asked after.
    if (name == Text16::npos || NamesReferenceAt(text, value) || FoldEqualsAt(text, value, "[redacted]")) continue;
    run = name;
    size_t value_end = QuotedValueEnd(text, value, 1, AnyUnit16);
    if (value_end == Text16::npos) value_end = LineValueEnd(text, value);
    if (value_end == Text16::npos) continue;
    match.begin = run;
    match.end = value_end;
    match.groups[1] = {run, value};
    match.groups[2] = {value, value_end};
    return true;
  }
  return false;
}

}  // namespace drav

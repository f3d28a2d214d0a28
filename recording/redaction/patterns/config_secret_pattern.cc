#include "recording/redaction/patterns/config_secret_pattern.h"

#include <algorithm>

#include "recording/redaction/patterns/secret_key_names.h"
#include "recording/redaction/patterns/secret_words.h"

namespace drav {
namespace {

constexpr std::string_view kConfigWords =
    "secrets?|tokens?|passwords?|passwd|pwd|api[-_.]?keys?|private[-_.]?keys?|credentials?|"
    "client[-_.]?secrets?|access[-_.]?keys?|auth[-_.]?tokens?";
constexpr std::string_view kConfigHeaders =
    "authorization|proxy-authorization|cookie|set-cookie|x-api-key|x-auth-token|x-access-token|"
    "x-amz-security-token|x-amz-signature|x-goog-api-key|api-key|private-token|job-token|deploy-token|"
    "x-vault-token|x-consul-token|x-csrf-token|x-xsrf-token|x-hub-signature(?:-256)?|x-slack-signature|"
    "stripe-signature|x-registry-auth|auth";
// The quoted and bare values of a properties line, as the spaced-assignment
// family reads them; a bare one begins with no separator of its own.
constexpr std::string_view kConfigLineValue =
    R"("(?:[^"\\\n]|\\[^\n])+"|'(?:[^'\\\n]|\\+[^\\\n])+'|)"
    R"(\\"(?:[^"\\\n]|\\\\\\["\\]|\\\\[^"\\\n]|\\[^"\\\n])+\\"|)"
    R"("[^"\n]+"|'[^'\n]+'|\\"(?:[^"\\\n]|\\[^"\n])+\\"|[^\s"\\=:](?:[^\r\n"\\]*[^\s"\\])?)";

// The key-name family's test as a look-ahead at a name of units `unit`
// that `end` follows.
std::string ConfigSecretNameAhead(std::string_view unit, std::string_view end) {
  const std::string u(unit);
  const std::string e(end);
  return "(?=" + u + "*(?:" + std::string(kConfigWords) + ")|(?-i:[A-Z0-9_]*(?:KEYS?|PASS))" + e + "|" + u +
         "*(?:" + std::string(kConfigHeaders) + ")" + e + ")";
}

// \w, asked of the table only above ASCII.
bool ConfigIsWordUnit(char16_t c) { return c < 0x80 ? IsAsciiAlnum16(c) || c == u'_' : IsWord16(c); }
bool ConfigIsNameUnit(char16_t c) { return ConfigIsWordUnit(c) || c == u'.' || c == u':' || c == u'-'; }
bool ConfigIsPropertyKeyUnit(char16_t c) { return ConfigIsWordUnit(c) || c == u'.' || c == u'-'; }
bool ConfigIsKubeKeyUnit(char16_t c) { return IsAsciiAlnum16(c) || c == u'-'; }
bool ConfigIsBase64Unit(char16_t c) { return IsAsciiAlnum16(c) || c == u'+' || c == u'/' || c == u'='; }
bool ConfigIsElementTextUnit(char16_t c) { return c != u'<' && c != u'\n' && c != u'"' && c != u'\\'; }
bool ConfigIsTagUnit(char16_t c) { return c != u'<' && c != u'>' && c != u'\n'; }
bool ConfigIsAttributeValueUnit(char16_t c) {
  return c != u'"' && c != u'\'' && c != u'\\' && c != u'<' && c != u'>' && c != u'\n';
}
bool ConfigIsLineValueUnit(char16_t c) { return c != u'\r' && c != u'\n' && c != u'"' && c != u'\\'; }

bool ConfigNameLooksSecret(Text16 text, size_t name, size_t end, MatchDeadline& deadline) {
  deadline.Check();
  return KeyNameLooksSecret(text.substr(name, end - name), 0, &deadline);
}

bool FillConfigMatch(size_t begin, size_t value, size_t value_end, size_t end, PatternMatch& match) {
  match.begin = begin;
  match.end = end;
  match.groups[1] = {begin, value};
  match.groups[2] = {value, value_end};
  match.groups[3] = {value_end, end};
  return true;
}

// A quote at `at`, plain, single or escaped as JSON text holds it: its end, or npos.
size_t ConfigAttributeQuoteAt(Text16 text, size_t at) {
  if (EqualsAt(text, at, "\\\"")) return at + 2;
  if (at < text.size() && (text[at] == u'"' || text[at] == u'\'')) return at + 1;
  return Text16::npos;
}

// `<name>text</`: the element's text.
bool AttemptElementAt(Text16 text, size_t lt, MatchDeadline& deadline, PatternMatch& match) {
  const size_t name = lt + 1;
  const size_t name_end = SkipWhile(text, name, ConfigIsNameUnit);
  if (name_end == name || name_end >= text.size() || text[name_end] != u'>') return false;
  const size_t value = name_end + 1;
  const size_t value_end = SkipWhile(text, value, ConfigIsElementTextUnit);
  if (value_end == value || !EqualsAt(text, value_end, "</")) return false;
  if (NamesReferenceAt(text, value) || !ConfigNameLooksSecret(text, name, name_end, deadline)) return false;
  return FillConfigMatch(lt, value, value_end, value_end, match);
}

// `<tag … key="name" value="v"`: at each blank of the tag, the first key or
// name attribute with a secret name and a value attribute right after it.
bool AttemptAttributesAt(Text16 text, size_t lt, MatchDeadline& deadline, PatternMatch& match) {
  const size_t tag = SkipWhile(text, lt + 1, ConfigIsNameUnit);
  if (tag == lt + 1) return false;
  const size_t tag_end = SkipWhile(text, tag, ConfigIsTagUnit);
  for (size_t blank = tag; blank < tag_end; ++blank) {
    if (!IsBlank16(text[blank])) continue;
    size_t at = blank + 1;
    if (FoldEqualsAt(text, at, "key=")) {
      at += 4;
    } else if (FoldEqualsAt(text, at, "name=")) {
      at += 5;
    } else {
      continue;
    }
    const size_t name = ConfigAttributeQuoteAt(text, at);
    if (name == Text16::npos) continue;
    const size_t name_end = SkipWhile(text, name, ConfigIsNameUnit);
    const size_t after_name = ConfigAttributeQuoteAt(text, name_end);
    if (name_end == name || after_name == Text16::npos) continue;
    const size_t attribute = SkipWhile(text, after_name, IsBlank16);
    if (attribute == after_name || !FoldEqualsAt(text, attribute, "value=")) continue;
    const size_t value = ConfigAttributeQuoteAt(text, attribute + 6);
    if (value == Text16::npos) continue;
    const size_t value_end = SkipWhile(text, value, ConfigIsAttributeValueUnit);
    const size_t close = ConfigAttributeQuoteAt(text, value_end);
    if (value_end == value || close == Text16::npos) continue;
    if (NamesReferenceAt(text, value) || !ConfigNameLooksSecret(text, name, name_end, deadline)) continue;
    return FillConfigMatch(lt, value, value_end, close, match);
  }
  return false;
}

// A properties line from `line`: blanks, a dotted key with a secret name,
// its separator and its value.
bool AttemptPropertyAt(Text16 text, size_t line, MatchDeadline& deadline, PatternMatch& match) {
  const size_t key = SkipWhile(text, line, IsBlank16);
  const size_t key_end = SkipWhile(text, key, ConfigIsPropertyKeyUnit);
  if (key_end == key || key_end >= text.size()) return false;
  // The last part of the dotted key names what it holds (`db.password`, not
  // `db.password.file`).
  size_t part = key_end;
  while (part > key && text[part - 1] != u'.') --part;
  if (part == key || part == key_end) return false;
  size_t value = SkipWhile(text, key_end, IsBlank16);
  if (value < text.size() && (text[value] == u'=' || text[value] == u':')) {
    value = SkipWhile(text, value + 1, IsBlank16);
  } else if (value == key_end) {
    return false;
  }
  if (value >= text.size()) return false;
  size_t value_end = QuotedValueEnd(text, value, 1, AnyUnit16);
  if (value_end == Text16::npos) {
    const char16_t first = text[value];
    if (IsSpace16(first) || first == u'"' || first == u'\\' || first == u'=' || first == u':') return false;
    value_end = SkipWhile(text, value, ConfigIsLineValueUnit);
    while (IsSpace16(text[value_end - 1])) --value_end;
  }
  if (!ConfigNameLooksSecret(text, part, key_end, deadline) || NamesReferenceAt(text, value)) return false;
  return FillConfigMatch(line, value, value_end, value_end, match);
}

// A kubeconfig `-data` key whose dash is at `dash`, blanks and its colon,
// and after the colon blanks and the base64 value.
bool AttemptKubeDataAt(Text16 text, size_t start, size_t dash, MatchDeadline& deadline, PatternMatch& match) {
  const size_t colon = SkipWhile(text, dash + 5, IsBlank16);
  if (colon >= text.size() || text[colon] != u':') return false;
  size_t key = dash;
  while (key > start && ConfigIsKubeKeyUnit(text[key - 1])) --key;
  if (key > 0 && ConfigIsPropertyKeyUnit(text[key - 1])) return false;
  const size_t value = SkipWhile(text, colon + 1, IsBlank16);
  if (value == colon + 1) return false;
  const size_t value_end = SkipWhile(text, value, ConfigIsBase64Unit);
  if (value_end == value) return false;
  deadline.Check();
  const bool secret = (dash - key >= 3 && FoldEqualsAt(text, dash - 3, "key")) ||
                      ContainsSecretWord(text, key, dash, WordSeparators::kHyphenUnderscoreDot, &deadline);
  if (!secret || NamesReferenceAt(text, value)) return false;
  return FillConfigMatch(key, value, value_end, value_end, match);
}

// Where a line begins at `at`: the text's start, after a line feed, or after
// a line feed written as JSON text writes it.
bool ConfigBeginsLine(Text16 text, size_t at) {
  return at == 0 || text[at - 1] == u'\n' || (at >= 2 && text[at - 2] == u'\\' && text[at - 1] == u'n');
}

}  // namespace

const std::string& ConfigSecretRx::Pattern() {
  static const std::string pattern = [] {
    const std::string ref = "(?!" + std::string(kReferencePattern) + ")";
    const std::string element =
        R"((<)" + ConfigSecretNameAhead(R"([\w.:-])", ">") + R"([\w.:-]+>))" + ref + R"(([^<\n"\\]+)()(?=</))";
    const std::string quote = R"re((?:\\"|"|'))re";
    const std::string attributes = R"((<[\w.:-]+[^<>\n]*?[ \t](?:key|name)=)" + quote +
                                   ConfigSecretNameAhead(R"([\w.:-])", quote) + R"([\w.:-]+)" + quote +
                                   R"([ \t]+value=)" + quote + ")" + ref + R"re(([^"'\\<>\n]+)()re" + quote + ")";
    const std::string property =
        R"(((?:^|(?<=\n)|(?<=\\n))[ \t]*(?:[\w-]*\.)+)" + ConfigSecretNameAhead(R"([\w-])", R"([ \t:=])") +
        R"([\w-]+(?:[ \t]*[=:][ \t]*|[ \t]+)))" + ref + "(" + std::string(kConfigLineValue) + ")()";
    const std::string kube = R"(((?<![\w.-])(?=[A-Za-z0-9-]*-data[ \t]*:)(?:[A-Za-z0-9-]*(?:)" +
                             std::string(kConfigWords) + R"()[A-Za-z0-9-]*|[A-Za-z0-9-]*key)-data[ \t]*:[ \t]+))" +
                             ref + R"(([A-Za-z0-9+/=]+)())";
    return "(?|" + element + "|" + attributes + "|" + property + "|" + kube + ")";
  }();
  return pattern;
}

namespace {

bool FindMarkup(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) {
  for (size_t lt = FindAscii(text, u'<', start); lt != Text16::npos; lt = FindAscii(text, u'<', lt + 1)) {
    if (AttemptElementAt(text, lt, deadline, match) || AttemptAttributesAt(text, lt, deadline, match)) return true;
  }
  return false;
}

bool FindProperty(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) {
  size_t line = start;
  if (ConfigBeginsLine(text, line) && AttemptPropertyAt(text, line, deadline, match)) return true;
  // The next line feed and the next one written as JSON text, each sought
  // again only once passed: most texts hold no backslash at all.
  size_t feed = FindAscii(text, u'\n', line);
  size_t escape = FindAsciiWord(text, "\\n", line > 0 ? line - 1 : 0);
  while (feed != Text16::npos || escape != Text16::npos) {
    line = std::min(feed == Text16::npos ? Text16::npos : feed + 1, escape == Text16::npos ? Text16::npos : escape + 2);
    if (AttemptPropertyAt(text, line, deadline, match)) return true;
    if (feed != Text16::npos && feed < line) feed = FindAscii(text, u'\n', line);
    if (escape != Text16::npos && escape + 1 < line) escape = FindAsciiWord(text, "\\n", line - 1);
  }
  return false;
}

// The `-data` before a key's colon is the last of its key, so the keys come
// in the order of their dashes.
bool FindKubeData(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) {
  for (size_t dash = FindAsciiWord(text, "-data", start); dash != Text16::npos;
       dash = FindAsciiWord(text, "-data", dash + 1)) {
    if (AttemptKubeDataAt(text, start, dash, deadline, match)) return true;
  }
  return false;
}

// A `key=` or `name=` after a blank, found from its equals sign.
bool HoldsKeyOrNameAttribute(Text16 text) {
  for (size_t eq = FindAscii(text, u'=', 0); eq != Text16::npos; eq = FindAscii(text, u'=', eq + 1)) {
    if (eq >= 4 && FoldEqualsAt(text, eq - 3, "key") && IsBlank16(text[eq - 4])) return true;
    if (eq >= 5 && FoldEqualsAt(text, eq - 4, "name") && IsBlank16(text[eq - 5])) return true;
  }
  return false;
}

// A dot and the run of word units and dashes after it, where a properties
// key's last part stands, with a secret name and something after it. No
// secret name is shorter than three units (`pwd`, `KEY`), which passes over
// the file extensions most dots in prose stand before.
bool HoldsSecretDottedPart(Text16 text) {
  auto in_part = [](char16_t c) { return ConfigIsWordUnit(c) || c == u'-'; };
  for (size_t dot = FindAscii(text, u'.', 0); dot != Text16::npos; dot = FindAscii(text, u'.', dot + 1)) {
    const size_t part = dot + 1;
    const size_t end = SkipWhile(text, part, in_part);
    if (end - part >= 3 && end < text.size() && KeyNameLooksSecret(text.substr(part, end - part), 0, nullptr)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ConfigSecretRx::CanMatch(Text16 text, bool has_data_key_and_colon, bool has_equals) {
  if (has_data_key_and_colon) return true;
  // Both kinds of markup need a `<`, which most texts lack: its one search
  // spares them the walk over every equals sign.
  if (const size_t lt = FindAscii(text, u'<', 0); lt != Text16::npos) {
    if (FindAsciiWord(text, "</", lt) != Text16::npos) return true;
    if (has_equals && HoldsKeyOrNameAttribute(text)) return true;
  }
  return HoldsSecretDottedPart(text);
}

// Each kind's matches come in order of their start, so the leftmost of the
// kinds' first matches is the first match; at one start the alternatives'
// order decides (markup before properties before kubeconfig keys, which
// never begin where another kind does).
bool ConfigSecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  bool found = false;
  PatternMatch kind;
  for (auto* find : {&FindMarkup, &FindProperty, &FindKubeData}) {
    if (!find(text, start, deadline, kind)) continue;
    if (!found || kind.begin < match.begin) match = kind;
    found = true;
  }
  return found;
}

}  // namespace drav

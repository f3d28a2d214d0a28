#include "recording/redaction/secret_patterns.h"

#include <optional>

#include "recording/redaction/patterns/auth_header_pattern.h"
#include "recording/redaction/patterns/aws_credentials_pattern.h"
#include "recording/redaction/patterns/command_password_pattern.h"
#include "recording/redaction/patterns/config_secret_pattern.h"
#include "recording/redaction/patterns/credential_file_patterns.h"
#include "recording/redaction/patterns/env_var_secret_pattern.h"
#include "recording/redaction/patterns/json_key_secret_pattern.h"
#include "recording/redaction/patterns/key_material_patterns.h"
#include "recording/redaction/patterns/program_option_patterns.h"
#include "recording/redaction/patterns/spaced_assignment_pattern.h"
#include "recording/redaction/patterns/url_patterns.h"
#include "recording/redaction/patterns/yaml_labeled_patterns.h"
#include "recording/redaction/secret_key_name_rx.h"

namespace drav {
namespace {

constexpr std::u16string_view kRedacted = u"[REDACTED]";

constexpr std::array<SecretFamily, 19> kValueFamilies = {
    SecretFamily::kPemBlock,
    SecretFamily::kAwsUniqueId,
    SecretFamily::kVendorToken,
    SecretFamily::kAuthHeader,
    SecretFamily::kUrlQuerySecret,
    SecretFamily::kUrlUserinfo,
    SecretFamily::kJsonKeySecret,
    SecretFamily::kEnvVarSecret,
    SecretFamily::kYamlStyleSecret,
    SecretFamily::kLabeledSecret,
    SecretFamily::kConfigSecret,
    SecretFamily::kConnectionStringPwd,
    SecretFamily::kCommandPassword,
    SecretFamily::kLongOptionSecret,
    SecretFamily::kProgramOptionSecret,
    SecretFamily::kAwsCredentialsFile,
    SecretFamily::kSpacedAssignmentSecret,
    SecretFamily::kNetrcPassword,
    SecretFamily::kPgpassPassword,
};

bool Contains(Text16 text, char16_t c) { return FindAscii(text, c, 0) != Text16::npos; }
bool Contains(Text16 text, std::string_view part) { return FindAsciiWord(text, part, 0) != Text16::npos; }

// What the option families ask of a text's dashes, in one pass over them:
// a "-p" or "-a", or a "-" and letters that hold a "u" (so "-u", "-su" and
// "--user"); a "--"; a dash after a blank; and a "-data" key.
struct DashMarks {
  bool password_flag = false;
  bool double_dash = false;
  bool blank_dash = false;
  bool data_key = false;
};

DashMarks FindDashMarks(Text16 text) {
  DashMarks marks;
  for (size_t pos = FindAscii(text, u'-', 0); pos != Text16::npos; pos = FindAscii(text, u'-', pos + 1)) {
    if (pos > 0 && IsBlank16(text[pos - 1])) marks.blank_dash = true;
    if (pos + 1 >= text.size()) break;
    const char16_t next = text[pos + 1];
    if (next == u'-') marks.double_dash = true;
    if (next == u'd' && EqualsAt(text, pos, "-data")) marks.data_key = true;
    if (!marks.password_flag) {
      if (next == u'p' || next == u'a') {
        marks.password_flag = true;
      } else {
        const size_t letters = SkipWhile(text, pos + 1, IsAsciiLetter16);
        if (FindAscii(text.substr(0, letters), u'u', pos + 1) != Text16::npos) marks.password_flag = true;
      }
    }
  }
  return marks;
}

// "aws_se" in any case, where both secret names of the credentials file
// begin: found by its underscore, which prose seldom holds.
bool ContainsAwsSecretName(Text16 text) {
  for (size_t pos = FindAscii(text, u'_', 0); pos != Text16::npos; pos = FindAscii(text, u'_', pos + 1)) {
    if (pos >= 3 && FoldEqualsAt(text, pos - 3, "aws_se")) return true;
  }
  return false;
}

// What the families ask of a text's "w"s, in one pass over them (the byte
// search stops at a "w" less often in prose than at a "p" or a "c"): the
// "password" of a .netrc line, and the "aws" and "configure" of
// `aws configure set`.
struct WMarks {
  bool password_word = false;
  bool aws_configure = false;
};

WMarks FindWMarks(Text16 text) {
  WMarks marks;
  for (size_t pos = FindAscii(text, u'w', 1); pos != Text16::npos; pos = FindAscii(text, u'w', pos + 1)) {
    if (pos >= 4 && EqualsAt(text, pos - 4, "password")) marks.password_word = true;
    if (EqualsAt(text, pos - 1, "aws")) {
      const size_t word = SkipWhile(text, pos + 2, IsBlank16);
      if (word > pos + 2 && EqualsAt(text, word, "configure")) marks.aws_configure = true;
    }
    if (marks.password_word && marks.aws_configure) break;
  }
  return marks;
}

// What the families ask of a text's colons, in one pass over them: four
// colons and a port field between two of them (digits or "*"), as a .pgpass
// line holds; the ":/" of a URL, or ":\/" as JSON text writes it; and
// xfreerdp's "/p:".
struct ColonMarks {
  bool pgpass_line = false;
  bool url_scheme = false;
  bool xfreerdp_password = false;
};

ColonMarks FindColonMarks(Text16 text) {
  ColonMarks marks;
  int colons = 0;
  bool port_field = false;
  for (size_t pos = FindAscii(text, u':', 0); pos != Text16::npos; pos = FindAscii(text, u':', pos + 1)) {
    ++colons;
    if (!port_field) {
      const size_t port = pos + 1;
      const size_t port_end =
          port < text.size() && text[port] == u'*' ? port + 1 : SkipWhile(text, port, IsAsciiDigit16);
      port_field = port_end > port && port_end < text.size() && text[port_end] == u':';
    }
    marks.pgpass_line = colons >= 4 && port_field;
    if (EqualsAt(text, pos, ":/") || EqualsAt(text, pos, ":\\/")) marks.url_scheme = true;
    if (pos >= 2 && EqualsAt(text, pos - 2, "/p:")) marks.xfreerdp_password = true;
    if (marks.pgpass_line && marks.url_scheme && marks.xfreerdp_password) break;
  }
  return marks;
}

}  // namespace

const SecretPatterns& SecretPatterns::Main() {
  static const SecretPatterns patterns(kMainTimeout);
  return patterns;
}

const SecretPatterns& SecretPatterns::OutOfProcess() {
  static const SecretPatterns patterns(kOutOfProcessTimeout);
  return patterns;
}

SecretPatterns::SecretPatterns(std::chrono::milliseconds timeout) {
  auto set = [&](SecretFamily family, std::unique_ptr<SecretPattern> pattern) {
    families_[static_cast<size_t>(family)] = std::move(pattern);
  };
  set(SecretFamily::kKeyName, std::make_unique<SecretKeyNameRx>(timeout));
  set(SecretFamily::kPemBlock, std::make_unique<PemBlockRx>(timeout));
  set(SecretFamily::kAwsUniqueId, std::make_unique<AwsUniqueIdRx>(timeout));
  set(SecretFamily::kVendorToken, std::make_unique<VendorTokenRx>(timeout));
  set(SecretFamily::kAuthHeader, std::make_unique<AuthHeaderRx>(timeout));
  set(SecretFamily::kUrlQuerySecret, std::make_unique<UrlQuerySecretRx>(timeout));
  set(SecretFamily::kUrlUserinfo, std::make_unique<UrlUserinfoRx>(timeout));
  set(SecretFamily::kJsonKeySecret, std::make_unique<JsonKeySecretRx>(timeout));
  set(SecretFamily::kEnvVarSecret, std::make_unique<EnvVarSecretRx>(timeout));
  set(SecretFamily::kYamlStyleSecret, std::make_unique<YamlStyleSecretRx>(timeout));
  set(SecretFamily::kLabeledSecret, std::make_unique<LabeledSecretRx>(timeout));
  set(SecretFamily::kConnectionStringPwd, std::make_unique<ConnectionStringPwdRx>(timeout));
  set(SecretFamily::kCommandPassword, std::make_unique<CommandPasswordRx>(timeout));
  set(SecretFamily::kAwsCredentialsFile, std::make_unique<AwsCredentialsFileRx>(timeout));
  set(SecretFamily::kSpacedAssignmentSecret, std::make_unique<SpacedAssignmentSecretRx>(timeout));
  set(SecretFamily::kNetrcPassword, std::make_unique<NetrcPasswordRx>(timeout));
  set(SecretFamily::kPgpassPassword, std::make_unique<PgpassPasswordRx>(timeout));
  set(SecretFamily::kLongOptionSecret, std::make_unique<LongOptionSecretRx>(timeout));
  set(SecretFamily::kProgramOptionSecret, std::make_unique<ProgramOptionSecretRx>(timeout));
  set(SecretFamily::kConfigSecret, std::make_unique<ConfigSecretRx>(timeout));
}

SecretPatterns::~SecretPatterns() = default;

std::u16string_view SecretPatterns::Template(SecretFamily family) {
  switch (family) {
    case SecretFamily::kAuthHeader:
    case SecretFamily::kUrlQuerySecret:
    case SecretFamily::kYamlStyleSecret:
    case SecretFamily::kLabeledSecret:
    case SecretFamily::kCommandPassword:
    case SecretFamily::kAwsCredentialsFile:
    case SecretFamily::kSpacedAssignmentSecret:
    case SecretFamily::kNetrcPassword:
    case SecretFamily::kPgpassPassword:
    case SecretFamily::kLongOptionSecret:
    case SecretFamily::kProgramOptionSecret:
      return u"$1[REDACTED]";
    case SecretFamily::kUrlUserinfo:
    case SecretFamily::kJsonKeySecret:
    case SecretFamily::kConnectionStringPwd:
    case SecretFamily::kConfigSecret:
      return u"$1[REDACTED]$3";
    case SecretFamily::kEnvVarSecret:
      return u"=[REDACTED]";
    default:
      return kRedacted;
  }
}

namespace {

// The triggers that several families share (a colon, an equals sign, the
// dashes), each sought once per text, when a family first asks.
class TextMarks {
 public:
  explicit TextMarks(Text16 text) : text_(text) {}
  bool colon() { return Ask(colon_, u':'); }
  bool equals() { return Ask(equals_, u'='); }
  const DashMarks& dashes() {
    if (!dashes_) dashes_ = FindDashMarks(text_);
    return *dashes_;
  }
  const WMarks& ws() {
    if (!ws_) ws_ = FindWMarks(text_);
    return *ws_;
  }
  // Sought only where the text holds a colon at all.
  const ColonMarks& colons() {
    if (!colons_) colons_ = colon() ? FindColonMarks(text_) : ColonMarks{};
    return *colons_;
  }

 private:
  bool Ask(int8_t& mark, char16_t c) {
    if (mark < 0) mark = Contains(text_, c) ? 1 : 0;
    return mark == 1;
  }

  Text16 text_;
  int8_t colon_ = -1;
  int8_t equals_ = -1;
  std::optional<DashMarks> dashes_;
  std::optional<WMarks> ws_;
  std::optional<ColonMarks> colons_;
};

bool CanMatchMarked(SecretFamily family, Text16 text, TextMarks& marks) {
  switch (family) {
    case SecretFamily::kAuthHeader:
    case SecretFamily::kJsonKeySecret:
    case SecretFamily::kYamlStyleSecret:
      return marks.colon();
    case SecretFamily::kUrlQuerySecret:
    case SecretFamily::kEnvVarSecret:
    case SecretFamily::kConnectionStringPwd:
    case SecretFamily::kSpacedAssignmentSecret:
      return marks.equals();
    case SecretFamily::kUrlUserinfo:
      return (Contains(text, u'@') || Contains(text, "\\u0040")) && marks.colons().url_scheme;
    case SecretFamily::kLabeledSecret:
      return Contains(text, u' ') || Contains(text, u'\t');
    case SecretFamily::kCommandPassword:
      return marks.dashes().password_flag;
    case SecretFamily::kAwsCredentialsFile:
      return ContainsAwsSecretName(text);
    case SecretFamily::kNetrcPassword:
      return marks.ws().password_word;
    case SecretFamily::kPgpassPassword:
      return marks.colons().pgpass_line;
    case SecretFamily::kLongOptionSecret:
      return marks.dashes().double_dash;
    case SecretFamily::kProgramOptionSecret:
      // An option after a blank (`-w`, `--password`), xfreerdp's `/p:`, or
      // the `configure` of `aws configure set`.
      return marks.dashes().blank_dash || marks.colons().xfreerdp_password || marks.ws().aws_configure;
    case SecretFamily::kConfigSecret:
      return ConfigSecretRx::CanMatch(text, marks.colon() && marks.dashes().data_key, marks.equals());
    default:
      return true;
  }
}

// The budget is checked where a pattern is about to run, past the cheap
// trigger: a value that no trigger lets through reads no clock. Vendor
// tokens check it at each candidate prefix (NextVendorToken).
bool MatchesMarked(const SecretPatterns& patterns, SecretFamily family, Text16 text, TextMarks& marks,
                   const RedactionBudget& budget) {
  if (family == SecretFamily::kVendorToken) return patterns.NextVendorToken(text, 0, budget).has_value();
  if (!CanMatchMarked(family, text, marks)) return false;
  budget.Check();
  return patterns.Family(family).IsMatch(text, budget.clock());
}

bool ReplaceMarked(const SecretPatterns& patterns, SecretFamily family, Text16 text, TextMarks& marks,
                   std::u16string_view replacement, const RedactionBudget& budget, std::u16string& out) {
  if (family == SecretFamily::kVendorToken) return patterns.ReplaceVendorTokens(text, replacement, budget, out);
  if (!CanMatchMarked(family, text, marks)) return false;
  budget.Check();
  return patterns.Family(family).Replace(text, replacement, budget.clock(), out);
}

}  // namespace

bool SecretPatterns::CanMatch(SecretFamily family, Text16 text) {
  TextMarks marks(text);
  return CanMatchMarked(family, text, marks);
}

bool SecretPatterns::Matches(SecretFamily family, Text16 text, const RedactionBudget& budget) const {
  TextMarks marks(text);
  return MatchesMarked(*this, family, text, marks, budget);
}

bool SecretPatterns::Replace(SecretFamily family, Text16 text, std::u16string_view replacement,
                             const RedactionBudget& budget, std::u16string& out) const {
  TextMarks marks(text);
  return ReplaceMarked(*this, family, text, marks, replacement, budget, out);
}

// A replacement can add or take away a colon or an equals sign: the marks
// are sought again in the new text.
std::u16string SecretPatterns::RedactSecrets(Text16 text, const RedactionBudget& budget) const {
  std::u16string current(text);
  std::u16string next;
  std::optional<TextMarks> marks(std::in_place, current);
  for (const SecretFamily family : kValueFamilies) {
    // A program's match runs from its name to one password, so a command
    // with several (`-storepass` and `-keypass`) takes a pass for each; a
    // redacted value is skipped, so the passes end.
    const bool again = family == SecretFamily::kProgramOptionSecret;
    while (ReplaceMarked(*this, family, current, *marks, Template(family), budget, next)) {
      current.swap(next);
      marks.emplace(current);
      if (!again) break;
    }
  }
  return current;
}

// A unit that some family's trigger asks for (the "w" of "password", the
// "<" of markup).
static bool IsTriggerUnit(char16_t c) {
  switch (c) {
    case u':':
    case u'=':
    case u'@':
    case u'\\':
    case u' ':
    case u'\t':
    case u'-':
    case u'_':
    case u'w':
    case u'<':
      return true;
    default:
      return false;
  }
}

bool SecretPatterns::AnyPatternMatches(Text16 text, const RedactionBudget& budget) const {
  // The families without a trigger (private-key blocks, access-key ids,
  // vendor tokens) match nothing shorter than a vendor token; a shorter text
  // matches only through a trigger, which most short values (a record's
  // type, a role) lack.
  if (text.size() < VendorTokenRx::kShortest &&
      SkipWhile(text, 0, [](char16_t c) { return !IsTriggerUnit(c); }) == text.size()) {
    return false;
  }
  TextMarks marks(text);
  for (const SecretFamily family : kValueFamilies) {
    if (MatchesMarked(*this, family, text, marks, budget)) return true;
  }
  return false;
}

std::optional<std::u16string> SecretPatterns::Redact(Text16 value, bool secret, const RedactionBudget& budget) const {
  if (secret) {
    if (value == kRedacted) return std::nullopt;
    return std::u16string(kRedacted);
  }
  if (!AnyPatternMatches(value, budget)) return std::nullopt;
  std::u16string redacted = RedactSecrets(value, budget);
  if (redacted == value) return std::nullopt;
  return redacted;
}

bool SecretPatterns::IsSecretItself(Text16 name, const RedactionBudget& budget) const {
  if (name.size() < 13) return false;
  return Matches(SecretFamily::kVendorToken, name, budget) || Matches(SecretFamily::kAwsUniqueId, name, budget) ||
         Matches(SecretFamily::kPemBlock, name, budget);
}

size_t SecretPatterns::NextVendorPrefix(Text16 text, size_t from) {
  for (size_t pos = from; pos + 3 <= text.size(); ++pos) {
    // The first two units tell most prefixes apart, and most text fails
    // there; where two letters are common in prose, the third decides.
    const char16_t second = text[pos + 1];
    const auto third = [&] { return text[pos + 2]; };
    switch (text[pos]) {
      case u'g':
        if (second != u'h' && second != u'i' && second != u'l' && (second != u's' || third() != u'k')) continue;
        break;
      case u'c':
        if (second != u'f') continue;
        break;
      case u's':
        if (second != u'k' && second != u'h' && second != u'q') continue;
        break;
      case u'x':
        if (second != u'o' && (second != u'a' || third() != u'p')) continue;
        break;
      case u'p':
        if (second != u'y' && (second != u'p' || third() != u'l')) continue;
        break;
      case u'n':
        if (second != u'p') continue;
        break;
      case u'd':
        if (second != u'c' && second != u'o') continue;
        break;
      case u'h':
        if (second != u'v' && second != u'o' && (second != u'f' || third() != u'_')) continue;
        break;
      case u'A':
        if (second != u'I') continue;
        break;
      case u'r':
        if ((second != u'k' && second != u'8') || third() != u'_') continue;
        break;
      case u'w':
        if (second != u'h' || third() != u's') continue;
        break;
      case u'l':
        if (second != u'i' || third() != u'n') continue;
        break;
      case u'y':
        if (second != u'a' || third() != u'2') continue;
        break;
      case u'e':
        if (second != u'y' || third() != u'J') continue;
        break;
      case u'S':
        if (second != u'G' || third() != u'.') continue;
        break;
      default:
        continue;
    }
    const Text16 rest = text.substr(pos);
    for (const VendorTokenRx::Shape& shape : VendorTokenRx::kShapes) {
      if (rest.starts_with(shape.prefix)) return pos;
    }
  }
  return Text16::npos;
}

std::optional<VendorTokenHit> SecretPatterns::NextVendorToken(Text16 text, size_t start,
                                                              const RedactionBudget& budget) const {
  // A token is made of letters, digits and "-_./" alone, and is at least
  // VendorTokenRx::kShortest units long: prefixes are sought only in runs
  // of those units that long.
  auto in_token = [](char16_t c) { return IsAsciiAlnum16(c) || c == u'-' || c == u'_' || c == u'.' || c == u'/'; };
  constexpr size_t kShortest = VendorTokenRx::kShortest;
  const SecretPattern& pattern = Family(SecretFamily::kVendorToken);
  size_t run_end = start;
  while (true) {
    // A long enough run that begins at or after `run` has none but token
    // units in the kShortest from its start, so the last other unit among
    // the next kShortest tells where it may begin: prose's short words are
    // passed over a window at a time instead of a word at a time.
    size_t run = run_end;
    while (true) {
      if (run > text.size() || text.size() - run < kShortest) return std::nullopt;
      size_t after_other = run + kShortest;
      while (after_other > run && in_token(text[after_other - 1])) --after_other;
      if (after_other == run) break;
      run = after_other;
    }
    run_end = SkipWhile(text, run + kShortest, in_token);
    const Text16 stretch = text.substr(0, run_end);
    for (size_t pos = NextVendorPrefix(stretch, run); pos != Text16::npos && run_end - pos >= VendorTokenRx::kShortest;
         pos = NextVendorPrefix(stretch, pos + 1)) {
      budget.Check();
      MatchDeadline deadline(budget.clock(), pattern.timeout());
      PatternMatch match;
      if (pattern.Find(text, pos, deadline, match)) return VendorTokenHit{pos, match.end - pos};
    }
  }
}

bool SecretPatterns::ReplaceVendorTokens(Text16 text, std::u16string_view replacement, const RedactionBudget& budget,
                                         std::u16string& out) const {
  size_t pos = 0;
  bool any = false;
  std::u16string result;
  while (auto hit = NextVendorToken(text, pos, budget)) {
    if (!any) {
      any = true;
      result.reserve(text.size());
    }
    result.append(text.substr(pos, hit->position - pos));
    result.append(replacement);
    pos = hit->position + hit->length;
  }
  if (!any) return false;
  result.append(text.substr(pos));
  out = std::move(result);
  return true;
}

}  // namespace drav

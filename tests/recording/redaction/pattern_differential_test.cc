// The step-by-step matchers against PCRE2's 16-bit library in non-UTF mode
// on generated ASCII text, where the two dialects agree (white space, word
// characters and case folding differ only beyond ASCII): same leftmost
// match, same groups. The environment-variable family is left out: its
// look-behind has no length bound, which PCRE2 refuses.

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "recording/redaction/secret_patterns.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

const char* const kFragments[] = {
    "password",
    "Password",
    "pwd",
    "PWD",
    "passwd",
    "token",
    "TOKEN",
    "tokens",
    "secret",
    "Secret",
    "api-key",
    "api_key",
    "apikey",
    "api",
    "key",
    "KEY",
    "KEYS",
    "PASS",
    "_",
    "x-api-key",
    "authorization",
    "cookie",
    "set-cookie",
    "x-hub-signature",
    "-256",
    "private",
    "credential",
    "client",
    "access",
    "auth",
    ":",
    ": ",
    "=",
    ";",
    "\"",
    "\\\"",
    "\\",
    "\\u0040",
    "\\U0040",
    "@",
    "/",
    "//",
    ":/",
    ":\\/",
    "https",
    "redis",
    "valkey",
    "://",
    " ",
    "  ",
    "\t",
    "\n",
    "\r\n",
    "?",
    "&",
    "#",
    ",",
    "'",
    ".",
    "-",
    "abc",
    "hunter2hunter2",
    "ABCDEF0123456789",
    "0123456789ABCDEFGHIJ",
    "AKIA",
    "ASIA",
    "ghp_",
    "sk-",
    "proj-",
    "sk_live_",
    "xoxb-",
    "glpat-",
    "-----BEGIN",
    " PRIVATE KEY-----",
    "-----END",
    " RSA",
    "Server=db",
    "db",
    "host",
    "x",
    "Z9",
    "sig",
    "access_token",
    "client_secret",
    "sas",
    "npm_",
    "0123456789abcdef",
    "$(",
    "${T}",
    "{t}",
    "{{ v }}",
    "`",
    "getpass()",
    "os.getenv(\"T\")",
    "(2024)",
    "f\"",
    "Bearer ",
    "pa$$w",
};

// Fragments that make one family's matches and near misses likely.
std::vector<std::string_view> FamilyFragments(SecretFamily family) {
  switch (family) {
    case SecretFamily::kAuthHeader:
      return {"Authorization",
              "authorization",
              "cookie",
              ":",
              ": ",
              " ",
              "Digest ",
              "username",
              "response",
              "=",
              "=\"",
              "\"",
              "\\\"",
              "=\\\"",
              "\\",
              "\n",
              "\r",
              ", ",
              "abc",
              "x",
              "\\\\",
              "\\\\\\\"",
              "=\"a\\\"b\"",
              "=\\\"a\\\\\\\"b\\\""};
    case SecretFamily::kPemBlock:
      return {"-----BEGIN",
              "-----END",
              " PRIVATE KEY-----",
              "PRIVATE KEY-----",
              " RSA",
              " ",
              "\n",
              "x",
              "-",
              " CERTIFICATE-----",
              "rsa",
              "1",
              "PRIVATE KEY",
              "-----BEGIN RSA PRIVATE KEY-----",
              "-----END PRIVATE KEY-----",
              "-----BEGIN PRIVATE KEY-----\\n"};
    case SecretFamily::kAwsUniqueId:
      return {
          "AKIA", "ASIA",
          "ACCA", "AXIA",
          "A",    "0123456789ABCDEF",
          "ZZZZ", "9",
          "a",    "-",
          " ",    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
    case SecretFamily::kUrlQuerySecret:
      return {"?", "&",     "token",      "sig",      "signature",  "=",     "abc", "#",
              " ", "\"",    "\\",         "password", "sas",        "sa",    "x",   "api-key",
              "_", "TOKEN", "?token=abc", "&sig=x",   "&password=", "?Sas=1"};
    case SecretFamily::kUrlUserinfo:
      return {"https",
              "redis",
              "valkey",
              "ftp",
              ":",
              "//",
              "\\/",
              "/",
              ":/",
              "@",
              "\\u0040",
              "\\U0040",
              "u",
              "pw",
              "host",
              ",",
              ";",
              "=",
              "x",
              "1",
              "+",
              ".",
              " ",
              "?",
              "#",
              "&",
              "\"",
              "https://u:pw@h",
              "redis://:x@",
              "ftp://a:b@c",
              ";d=e@f",
              ",h2@",
              "https:\\/\\/u:p",
              "valkey://u@",
              "@h"};
    case SecretFamily::kJsonKeySecret:
      return {"\"",
              "\\\"",
              "password",
              "token",
              "KEY",
              "PASS",
              "SSH_",
              "x",
              ":",
              " ",
              "\t",
              "abc",
              "\\",
              "\n",
              "_",
              "api-key",
              "\\n",
              "\"password\":\"x",
              "\\\"token\\\": \\\"v",
              "\"SSH_KEY\" : \"",
              "\"db_pwd\":\"\"",
              "\":\"",
              "auth",
              "Auth",
              "\"auth\":\"",
              "\\\"auth\\\":\\\"",
              "'",
              "'password'",
              "': '",
              "{'token': '",
              "\\'",
              "'\n",
              "\\\\",
              "\\\\\\\"",
              "\\\\\\\\",
              "\\u0041",
              "\": \"a\\\"b\"",
              "\\\": \\\"a\\\\\\\"b\\\""};
    case SecretFamily::kConnectionStringPwd:
      return {"Password",   "pwd",
              "PWD",        "=",
              " ",          ";",
              "abc",        "\"",
              "\\",         "\n",
              "x",          "Passwords",
              "AccountKey", "SharedAccessKey",
              "accountkey", "'",
              "\\\"",       "\"p w\"",
              "'a;b'",      "\\\"q\\\\r\\\""};
    case SecretFamily::kYamlStyleSecret:
      return {"password",
              "token",
              "api_key",
              "x",
              ":",
              " :",
              ": ",
              " ",
              "\t",
              "\"",
              "'",
              "\\\"",
              "\\",
              "\\\\",
              "\n",
              "abcdefgh",
              "abc",
              "a b c d e",
              "-",
              ".",
              "password : ",
              "token: \"",
              "\\\"abcdefgh\\\""};
    case SecretFamily::kVendorToken:
      return {"AIza",
              "dop_v1_",
              "shpat_",
              "hvs.",
              "hvr.",
              "hooks.slack.com/services/",
              "/",
              "x",
              "0123456789",
              "abc",
              "-",
              "_",
              " ",
              ".",
              "ghp_",
              "sk-",
              "hf_",
              "r8_",
              "gsk_",
              "rk_live_",
              "whsec_",
              "lin_api_",
              "pplx-",
              "glrt-",
              "sq0atp-",
              "ya29.",
              "xapp-",
              "1-",
              "eyJ",
              ".eyJ",
              "SG.",
              "abcdefghij",
              "ABCDEFGHIJKLMNOPQRST",
              "a1b2c3d4e5f6g7h8"};
    case SecretFamily::kCommandPassword:
      return {"mysql",
              "mysqldump",
              "mariadb",
              "sshpass",
              " ",
              "\t",
              "-p",
              "-p ",
              "'",
              "\"",
              "pw",
              "x",
              ";",
              "&",
              "|",
              "\n",
              "/",
              ".",
              "-",
              "_",
              "mysqlx",
              "-u",
              "root",
              "mysql -u x",
              " -pw",
              "sshpass -p ",
              " -p'x'",
              "mysql ",
              "sshpass  -p",
              " -p\"a b\"",
              "curl",
              "curl ",
              " -u",
              "-u ",
              " --user",
              "--user ",
              "u:",
              ":",
              "a:b",
              " -u 'a:",
              "curl -u x:",
              "$",
              "${",
              "}",
              "$CI_PASS",
              "\"$X\"",
              "X",
              " -su",
              " -sSu ",
              "-vu",
              "u",
              "s",
              "curl -su x:",
              "\\",
              "wget",
              "wget ",
              " --password ",
              " --http-password",
              "--password-stdin",
              "docker",
              "docker login",
              " login",
              " -p ",
              "redis-cli",
              "redis-cli ",
              " -a ",
              "-a",
              "http",
              "https ",
              "xh ",
              "xhs",
              " --auth",
              "--auth=",
              "\\\"",
              "\\\\",
              "$'"};
    case SecretFamily::kSpacedAssignmentSecret:
      return {"api_key",   "API_KEY",   "SECRET_KEY", "client_secret",
              "token",     "pass",      "passwd",     "password",
              "Pass",      "MYPASS",    "x",          "db.",
              "-",         " ",         "\t",         "=",
              " = ",       " =",        "= ",         "==",
              "!=",        "<=",        " == ",       "\"",
              "'",         "\\\"",      "\\",         "\\\\",
              "\n",        "\r",        "abc",        "a b",
              "$X",        "${X}",      "{{ v }}",    "os.environ",
              "None",      "None.x",    "[REDACTED]", ";",
              "tokenizer", "secretary", "2",          "pwd"};
    case SecretFamily::kNetrcPassword:
      return {"machine",  "login",      "account",
              "default",  "password",   "Password",
              " ",        "  ",         "\t",
              "\n",       "\\n",        "\\t",
              "\\x",      "h",          "api.example.com",
              "u",        "pw",         "\"",
              "'",        "\\\"",       "\\",
              "x",        "_",          "machine h ",
              "login u ", "password p", "\n  password ",
              "mylogin"};
    case SecretFamily::kPgpassPassword:
      return {":",  "::", "h", "db.example.com", "5432",     "*",          "0",   "shop", "u",  "pw",  " ", "\n", "\\n",
              "\\", "\"", "x", "h:5432:db:u:",   "*:*:*:*:", "localhost:", "a:b", "-",    "\t", "\\t", "/"};
    case SecretFamily::kAwsCredentialsFile:
      return {"aws_secret_access_key",
              "AWS_SESSION_TOKEN",
              "aws_session_token",
              " ",
              "\t",
              "=",
              " = ",
              "x",
              "_",
              "0123456789abcdef",
              "ABCDEFGH/+",
              "==",
              "\n",
              ":",
              "aws_secret_access_key = ",
              "my",
              "9",
              "\"",
              "'",
              "\\\"",
              "\\"};
    case SecretFamily::kLongOptionSecret:
      return {"--",         " --",   "--password", "password", "--api-key", "api_key",   "token",    "--no-", "db-",
              "x.",         "-file", "=",          " ",        "  ",        "\t",        "-",        "pw",    "x",
              "'",          "\"",    "\\\"",       "\\",       "$X",        "${X}",      "$(",       "`",     "{{",
              "[REDACTED]", ";",     "\n",         "a b",      "--secret ", " --token ", "--db_pwd="};
    case SecretFamily::kConfigSecret:
      return {"<",
              ">",
              "</",
              "<password>",
              "</password>",
              "<db:Password>",
              "<add",
              " key=",
              " name=",
              " value=",
              "\"",
              "'",
              "\\\"",
              "ApiKey",
              "token",
              "db.",
              ".password",
              "password",
              ": ",
              "=",
              " ",
              "\n",
              "\\n",
              "\t",
              "client-key",
              "-data",
              "-data: ",
              "LS0t",
              "x",
              "API_KEY",
              "$X",
              "{{ v }}",
              "a.b",
              "-",
              "_"};
    case SecretFamily::kProgramOptionSecret:
      return {"ldapsearch",
              "ldappasswd",
              "7z",
              "zip",
              "openssl",
              "mongo",
              "az login",
              "oc",
              " login",
              "smbclient",
              "lftp",
              "htpasswd",
              "aws configure set ",
              "aws_secret_access_key",
              "echo ",
              " | sudo -S",
              "|",
              "sudo",
              " -w ",
              " -p",
              " -P ",
              " -s ",
              " -U ",
              "u%",
              "%",
              ",",
              " -u u,",
              " -passin pass:",
              "pass:",
              " -k ",
              " -b ",
              " -cb",
              " -B",
              "f ",
              "u ",
              "-",
              " ",
              "  ",
              "\t",
              "pw",
              "x",
              "'",
              "\"",
              "\\\"",
              "\\",
              "$X",
              "$(",
              "{{",
              "[REDACTED]",
              ";",
              "&",
              "\n",
              "-n ",
              "/p:",
              "xfreerdp",
              "keytool",
              " -storepass ",
              "token"};
    default:
      return {};
  }
}

std::u16string Generate(std::mt19937& rng, const std::vector<std::string_view>& specific) {
  std::u16string text;
  const int count = 1 + static_cast<int>(rng() % 24);
  for (int i = 0; i < count; ++i) {
    const std::string_view fragment = !specific.empty() && rng() % 4 != 0
                                          ? specific[rng() % specific.size()]
                                          : std::string_view(kFragments[rng() % std::size(kFragments)]);
    for (const char c : fragment) text.push_back(static_cast<char16_t>(c));
  }
  return text;
}

class Pcre2Pattern {
 public:
  Pcre2Pattern(std::string_view pattern, bool ignore_case) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::u16string units(pattern.begin(), pattern.end());
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(units.data()), units.size(), ignore_case ? PCRE2_CASELESS : 0,
                          &error, &offset, nullptr);
    data_ = code_ != nullptr ? pcre2_match_data_create_from_pattern(code_, nullptr) : nullptr;
  }
  ~Pcre2Pattern() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  bool ok() const { return code_ != nullptr; }

  // The match at or after `start` as "begin-end g1 g2 g3", or "none".
  std::string Find(std::u16string_view text, size_t start) {
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data_, nullptr);
    if (rc < 0) return "none";
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
    PatternMatch match;
    match.begin = ovector[0];
    match.end = ovector[1];
    for (int g = 1; g < rc && g < 4; ++g) {
      if (ovector[2 * g] != PCRE2_UNSET) match.groups[g] = {ovector[2 * g], ovector[2 * g + 1]};
    }
    return Describe(match, static_cast<int>(pcre2_get_ovector_count(data_)));
  }

  static std::string Describe(const PatternMatch& match, int slots) {
    std::string text = std::to_string(match.begin) + "-" + std::to_string(match.end);
    for (int g = 1; g < slots && g < 4; ++g) {
      const GroupSpan& span = match.groups[g];
      text += span.matched() ? " " + std::to_string(span.begin) + "-" + std::to_string(span.end) : " unset";
    }
    return text;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

std::string Ascii(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// Where each generated text is asked for its match: at its start, or at
// every position (the text before a later start stays visible to the
// look-behinds, and no match may begin before it). The vendor family,
// anchored (\G), is asked at every position either way.
enum class Starts : uint8_t { kFirst, kEvery };

void ExpectMatchersAgree(uint32_t seed, int texts, Starts starts) {
  testing_support::ManualClock clock;
  const SecretPatterns& patterns = SecretPatterns::Main();
  std::mt19937 rng(seed);
  for (size_t f = 0; f < kSecretFamilyCount; ++f) {
    const auto family = static_cast<SecretFamily>(f);
    if (family == SecretFamily::kEnvVarSecret) continue;
    const SecretPattern& pattern = patterns.Family(family);
    Pcre2Pattern reference(pattern.pattern(), pattern.ignore_case());
    ASSERT_TRUE(reference.ok()) << pattern.pattern();
    const std::vector<std::string_view> specific = FamilyFragments(family);
    int differences = 0;
    int matched = 0;
    for (int i = 0; i < texts && differences < 5; ++i) {
      const std::u16string text = Generate(rng, specific);
      const bool every = starts == Starts::kEvery || family == SecretFamily::kVendorToken;
      const size_t last_start = every ? text.size() : 0;
      for (size_t start = 0; start <= last_start; ++start) {
        MatchDeadline deadline(clock, pattern.timeout());
        PatternMatch match;
        std::string ours = "none";
        if (pattern.Find(text, start, deadline, match)) {
          // The key-name matcher answers existence only.
          ours = family == SecretFamily::kKeyName ? "some" : Pcre2Pattern::Describe(match, pattern.capture_slots());
        }
        std::string theirs = reference.Find(text, start);
        if (family == SecretFamily::kKeyName && theirs != "none") theirs = "some";
        if (theirs != "none") ++matched;
        if (ours != theirs) {
          ++differences;
          ADD_FAILURE() << "family " << f << " at " << start << " of \"" << Ascii(text) << "\" (" << text.size()
                        << " units): ours " << ours << ", PCRE2 " << theirs;
        }
      }
    }
    // The generated text reaches every family often enough to mean something.
    EXPECT_GT(matched, 200) << "family " << f << " matched " << matched;
  }
}

// A family's trigger turns a text away before its matcher runs: no text the
// reference pattern matches may be turned away. The userinfo trigger takes
// only the lower-case \u0040 a JSON writer writes, where the pattern (under
// ignore case) also takes \U0040.
TEST(PatternDifferentialTest, TriggersLetThroughEveryTextPcre2Matches) {
  std::mt19937 rng(53);
  for (size_t f = 0; f < kSecretFamilyCount; ++f) {
    const auto family = static_cast<SecretFamily>(f);
    if (family == SecretFamily::kEnvVarSecret || family == SecretFamily::kUrlUserinfo) continue;
    const SecretPattern& pattern = SecretPatterns::Main().Family(family);
    Pcre2Pattern reference(pattern.pattern(), pattern.ignore_case());
    ASSERT_TRUE(reference.ok()) << pattern.pattern();
    const std::vector<std::string_view> specific = FamilyFragments(family);
    int turned_away = 0;
    for (int i = 0; i < 20000 && turned_away < 5; ++i) {
      const std::u16string text = Generate(rng, specific);
      if (reference.Find(text, 0) == "none" || SecretPatterns::CanMatch(family, text)) continue;
      ++turned_away;
      ADD_FAILURE() << "family " << f << " turns away \"" << Ascii(text) << "\", which PCRE2 matches";
    }
  }
}

TEST(PatternDifferentialTest, MatchersAgreeWithPcre2OnAsciiText) { ExpectMatchersAgree(51, 20000, Starts::kFirst); }

// Replace-all asks again from the end of each match: the matchers that work
// back from a colon, an equals sign or a blank stop at the start they are
// given.
TEST(PatternDifferentialTest, MatchersAgreeWithPcre2FromEveryStart) { ExpectMatchersAgree(52, 1500, Starts::kEvery); }

}  // namespace
}  // namespace drav

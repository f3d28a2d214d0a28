#include "recording/redaction/patterns/key_material_patterns.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::PatternRunner;
using testing_support::ExpectReplaced;

std::string Block(const std::string& begin_words, const std::string& body, const std::string& end_words) {
  return "-----BEGIN" + begin_words + "PRIVATE KEY-----" + body + "-----END" + end_words + "PRIVATE KEY-----";
}

TEST(KeyMaterialPatternsTest, PemBlocks) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  ExpectReplaced(SecretFamily::kPemBlock, {
      {Block("", "", ""), "[REDACTED]"},  // the shortest block, 50 units
      {Block(" RSA ", "\nMIIE\n", " RSA "), "[REDACTED]"},
      {"a " + Block(" ENCRYPTED\n", "x", " OPENSSH ") + " b", "a [REDACTED] b"},
      {Block(" ", std::string(16384, 'x'), " "), "[REDACTED]"},
      {Block(" ", std::string(16385, 'x'), " "), Block(" ", std::string(16385, 'x'), " ")},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE and no end", "-----BEGIN RSA PRIVATE KEY-----\nMIIE and no end"},
      {Block(" rsa ", "x", " "), Block(" rsa ", "x", " ")},
      {Block(" EC2 ", "x", " "), Block(" EC2 ", "x", " ")},
      {"-----BEGIN PRIVATE KEY X-----x-----END PRIVATE KEY-----", "-----BEGIN PRIVATE KEY X-----x-----END PRIVATE KEY-----"},
      {cert + Block(" ", "k", " "), cert + "[REDACTED]"},
      {Block(" ", "k\n-----END CERTIFICATE-----\nk", " "), "[REDACTED]"},
      {Block(" ", "1", " ") + " between " + Block(" ", "2", " "), "[REDACTED] between [REDACTED]"},
  });
}

TEST(KeyMaterialPatternsTest, AccessKeyIdentifiers) {
  ExpectReplaced(SecretFamily::kAwsUniqueId, {
      {"AKIA" + std::string(15, 'B'), "AKIA" + std::string(15, 'B')},
      {"AKIA" + std::string(16, '7'), "[REDACTED]"},
      {"id ASIA" + std::string(128, 'Q') + " x", "id [REDACTED] x"},
      {"AROA" + std::string(129, 'Q'), "AROA" + std::string(129, 'Q')},
      {"AIDAlowercase", "AIDAlowercase"},
      {"AIPA0123456789ABCDEFxyz", "[REDACTED]xyz"},
      {"akia0123456789ABCDEF", "akia0123456789ABCDEF"},
      {"x9ANPA0123456789ABCDEF", "x9[REDACTED]"},
      {"AKIA" + std::string(120, 'Z') + "ACCA" + std::string(20, 'Z'), "AKIA" + std::string(120, 'Z') + "[REDACTED]"},
      {"ANVA0123456789ABCDEF", "[REDACTED]"},
      {"AXIA0123456789ABCDEF", "AXIA0123456789ABCDEF"},
  });
}

TEST(KeyMaterialPatternsTest, VendorTokens) {
  ExpectReplaced(SecretFamily::kVendorToken, {
      {"ghp_123456789", "ghp_123456789"},
      {"ghp_1234567890", "[REDACTED]"},
      {"t=github_pat_11ABCDEFG0_abcdefghij.rest", "t=[REDACTED].rest"},
      {"a sk-abcdefghij/x", "a [REDACTED]/x"},
      {"ask-abcdefghij", "ask-abcdefghij"},
      {"9sk-abcdefghij", "9sk-abcdefghij"},
      {"\xC3\xA9sk-abcdefghij", "\xC3\xA9[REDACTED]"},
      {"sk-proj-abcde", "[REDACTED]"},
      {"xsk_live_0123456789", "x[REDACTED]"},
      {"wordnpm_0123456789", "word[REDACTED]"},
      {"GHP_1234567890", "GHP_1234567890"},
      {"xoxb-1234567890\xC3\xA9", "[REDACTED]\xC3\xA9"},
      {"dckr_pat_abcdefghij dckr_oat_abcdefghij", "[REDACTED] [REDACTED]"},
      {"cfat_abcdefghij pypi-abcdefghij glpat-abcdefghij xoxa-1234567890 xoxp-1234567890",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      // Google API keys, also off their usual 39 units; not inside a longer word.
      {"key=AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q&x", "key=[REDACTED]&x"},
      {"AIzaSy0123", "AIzaSy0123"},
      {"AIza0123456789", "[REDACTED]"},
      {"xAIza0123456789", "xAIza0123456789"},
      {"aiza0123456789", "aiza0123456789"},
      {"dop_v1_0123456789abcdef doo_v1_0123456789 dor_v1_0123456789", "[REDACTED] [REDACTED] [REDACTED]"},
      {"shpat_0123456789abcdef shpss_0123456789 shpca_0123456789 shppa_0123456789",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"VAULT_TOKEN hvs.CAESIJ0123456789abcdef hvb.AAAAAQ0123456789 hvr.0123456789ab",
       "VAULT_TOKEN [REDACTED] [REDACTED] [REDACTED]"},
      {"hvs.config", "hvs.config"},
      // A Slack webhook keeps its scheme; the path after "services/" goes, slashes and all.
      {"https://hooks.slack.com/services/T0AB12CD3/B0EF45GH6/abcdefghijklmnopqrstuvwx ok",
       "https://[REDACTED] ok"},
      {"https://hooks.slack.com/services/T0", "https://hooks.slack.com/services/T0"},
  });
  // Asked one unit before a prefix, the anchored attempt finds nothing.
  testing_support::ManualClock clock;
  VendorTokenRx rx(std::chrono::milliseconds(100));
  MatchDeadline deadline(clock, rx.timeout());
  PatternMatch match;
  const std::u16string text = u" ghp_1234567890";
  EXPECT_FALSE(rx.Find(text, 0, deadline, match));
  EXPECT_TRUE(rx.Find(text, 1, deadline, match));
  EXPECT_EQ(match.end, text.size());
  EXPECT_FALSE(rx.Find(u"ghp_12345678", 0, deadline, match));  // fewer than 13 units
}

// Tokens that name their issuer: each shape goes whole, and the near misses
// (a short body, a body of the wrong class, a prefix inside a longer word or
// identifier, a part missing) stay.
TEST(KeyMaterialPatternsTest, SelfIdentifyingTokens) {
  const std::string alnum = "Ab3dEf6hIj9lMn2pQr5tUv8x";  // 24 letters and digits
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  ExpectReplaced(SecretFamily::kVendorToken, {
      {"jwt " + jwt + " end", "jwt [REDACTED] end"},
      {"'" + jwt + "'", "'[REDACTED]'"},
      {"eyJhbGciOiJIUzI1NiJ9.payload.signature1", "eyJhbGciOiJIUzI1NiJ9.payload.signature1"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
      {"keyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJ", "keyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJ"},
      {"HF_TOKEN is hf_" + alnum + "xyzABCDEFG", "HF_TOKEN is [REDACTED]"},
      {"from hf_hub_download_with_retries_and_cache import x", "from hf_hub_download_with_retries_and_cache import x"},
      {"self.hf_" + alnum, "self.[REDACTED]"},
      {"my_hf_" + alnum, "my_hf_" + alnum},
      {"hf_" + alnum.substr(0, 19), "hf_" + alnum.substr(0, 19)},
      {"rk_live_" + alnum + " whsec_" + alnum, "[REDACTED] [REDACTED]"},
      {"rk_test_" + alnum, "rk_test_" + alnum},
      {"glrt-" + alnum + "_x-y", "[REDACTED]"},
      {"glrt-short_token", "glrt-short_token"},
      {"GROQ_API_KEY gsk_" + alnum + alnum, "GROQ_API_KEY [REDACTED]"},
      {"lin_api_" + alnum + " pplx-" + alnum + " r8_" + alnum, "[REDACTED] [REDACTED] [REDACTED]"},
      {"lin_api_version_two_of_the_client", "lin_api_version_two_of_the_client"},
      {"sq0atp-" + alnum + "-_", "[REDACTED]"},
      {"SG." + alnum + "." + alnum + alnum, "[REDACTED]"},
      {"SG." + alnum, "SG." + alnum},
      {"MSG." + alnum + "." + alnum, "MSG." + alnum + "." + alnum},
      {"xapp-1-A0123456789-4567890123456-abcdef0123456789", "[REDACTED]"},
      {"xapp-one-A0123456789-4567890123456", "xapp-one-A0123456789-4567890123456"},
      {"Authorization: ya29.a0AfH6SMBx_" + alnum + " ok", "Authorization: [REDACTED] ok"},
      {"ya29.a0AfH6SMB", "ya29.a0AfH6SMB"},
  });
}

TEST(KeyMaterialPatternsTest, ConnectionStringPasswords) {
  ExpectReplaced(SecretFamily::kConnectionStringPwd, {
      {"Server=x;Password=abc;Db=y", "Server=x;Password=[REDACTED];Db=y"},
      {"PASSWORD=abc;", "PASSWORD=[REDACTED];"},
      {"password=abc;", "password=[REDACTED];"},
      {"PaSsWoRd=abc;", "PaSsWoRd=[REDACTED];"},
      {"Pwd=abc;", "Pwd=[REDACTED];"},
      {"Password = abc ;x", "Password = [REDACTED];x"},
      {"User=u;Password=abc", "User=u;Password=[REDACTED]"},
      {"Password=ab\"c;", "Password=ab\"c;"},
      {"Password=ab\\c;", "Password=ab\\c;"},
      {"Password=;", "Password=;"},
      {"Password= ;", "Password=[REDACTED];"},
      {"passwd=abc;", "passwd=abc;"},
      {"Passwords=abc;", "Passwords=abc;"},
      {"DbPassword=abc;", "DbPassword=[REDACTED];"},
      {"PWD=/home/bob\nUSER=bob", "PWD=[REDACTED]"},
      {"Password=abc\n", "Password=[REDACTED]"},
      // Azure storage and service-bus keys.
      {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=Zm9vYmFy+/x==;EndpointSuffix=core",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=[REDACTED];EndpointSuffix=core"},
      {"Endpoint=sb://x/;SharedAccessKeyName=root;SharedAccessKey=abc=", "Endpoint=sb://x/;SharedAccessKeyName=root;SharedAccessKey=[REDACTED]"},
      {"accountkey = abc;", "accountkey = [REDACTED];"},
  });
  const PatternRunner run;
  EXPECT_FALSE(run.Matches(SecretFamily::kConnectionStringPwd, "Password abc;"));  // no "=": not run
}

}  // namespace
}  // namespace drav

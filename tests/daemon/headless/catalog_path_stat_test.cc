/*
 * Checks the digest of catalog and credentials text, and the file record built on it.
 * CatalogContentDigest::Of gives texts that differ only in formatting or volatile fields the same
 * digest; CatalogPathStat::Of joins that digest to presence, length and write time, and may take
 * it over from a previous stat; SameCatalog compares lists of such records. The file tests write
 * content first and set its time afterwards, because the time helps decide whether the content is
 * read again.
 */
#include "daemon/headless/catalog_path_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/sha256_hex.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

// 1'700'000'000 s after the Unix epoch, in 100 ns ticks since 0001-01-01.
constexpr int64_t kTicksAt1700000000 = 621'355'968'000'000'000 + 17'000'000'000'000'000;

// "header.<claims as unpadded base64url>.signature".
std::string IdToken(std::string_view claims) {
  // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra 1. The 19 bytes of {"sub":"u","iat":2} need 4 * 7 + 1 = 29.
  std::string encoded(4 * ((claims.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(claims.data()), static_cast<int>(claims.size()));
  // The returned length leaves out the NUL. With it kept, back() would be the NUL and the loop
  // below would strip no padding. Those 19 bytes give 28 characters, two of them '=', so 26
  // remain.
  encoded.resize(static_cast<size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (char& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "eyJhbGciOiJSUzI1NiJ9." + encoded + ".c2lnbmF0dXJl";
}

// A Codex credentials file as written after a sign-in or a token refresh.
std::string AuthFile(std::string_view access, std::string_view refreshed_at, std::string_view claims) {
  return std::string(R"({"OPENAI_API_KEY":null,"tokens":{"access_token":")") + std::string(access) +
         R"(","refresh_token":"r-)" + std::string(access) + R"(","account_id":"acct-1","id_token":")" +
         IdToken(claims) + R"("},"last_refresh":")" + std::string(refreshed_at) + R"("})";
}

// The first two files differ in both tokens, last_refresh, iat, exp and the date of the
// subscription check, and must still agree. other_plan differs from refreshed in the plan type
// alone, so nothing else can explain its different digest.
TEST(CatalogContentDigestTest, RefreshedCredentialsKeepTheDigest) {
  const std::string signed_in = AuthFile(
      "a1", "2025-01-01T00:00:00Z",
      R"({"email":"x@y.z","iat":1700000000,"exp":1700003600,"https://api.openai.com/auth":{"chatgpt_plan_type":"pro",)"
      R"("chatgpt_subscription_last_checked":"2025-01-01"}})");
  const std::string refreshed = AuthFile(
      "a2", "2025-01-02T00:00:00Z",
      R"({"email":"x@y.z","iat":1700090000,"exp":1700093600,"https://api.openai.com/auth":{"chatgpt_plan_type":"pro",)"
      R"("chatgpt_subscription_last_checked":"2025-01-02"}})");
  const std::string other_plan = AuthFile(
      "a2", "2025-01-02T00:00:00Z",
      R"({"email":"x@y.z","iat":1700090000,"exp":1700093600,"https://api.openai.com/auth":{"chatgpt_plan_type":"plus",)"
      R"("chatgpt_subscription_last_checked":"2025-01-02"}})");

  const std::string digest = CatalogContentDigest::Of(signed_in);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(CatalogContentDigest::Of(refreshed), digest);
  EXPECT_NE(CatalogContentDigest::Of(other_plan), digest);
}

TEST(CatalogContentDigestTest, CanonicalFormDecidesTheDigest) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  std::string resigned = IdToken(R"({"sub":"u","iat":2})");
  // substr stops before the last dot, so the literal brings its own. This token has iat 2 and
  // another signature, and its case below compares it with one of iat 1: they agree only if both
  // differences are ignored.
  resigned = resigned.substr(0, resigned.rfind('.')) + ".b3RoZXI";
  const std::vector<Case> cases{
      {"property order at every depth", R"({"b":1,"a":{"y":[1,{"q":2,"p":3}],"x":"s"}})",
       R"({"a":{"x":"s","y":[1,{"p":3,"q":2}]},"b":1})", true},
      {"white space", "{ \"models\" : [ \"a\" , \"b\" ] }\n", R"({"models":["a","b"]})", true},
      {"volatile names anywhere", R"({"etag":"1","data":[{"fetched_at":"t1","slug":"m"}]})",
       R"({"data":[{"slug":"m","fetched_at":"t2"}],"etag":"2"})", true},
      {"array order", R"({"models":["a","b"]})", R"({"models":["b","a"]})", false},
      {"a model value", R"({"models":[{"slug":"a"}]})", R"({"models":[{"slug":"b"}]})", false},
      {"number text is kept", R"({"n":1.50})", R"({"n":1.5})", false},
      {"an id_token that is no token is null", R"({"id_token":"not-a-token"})", R"({"id_token":null})", true},
      {"an id_token of two parts is null", R"({"id_token":"a.b"})", R"({"id_token":7})", true},
      {"the id_token's claims, not its signature", R"({"id_token":")" + IdToken(R"({"sub":"u","iat":1})") + R"("})",
       R"({"id_token":")" + resigned + R"("})", true},
      {"an id_token's other claim", R"({"id_token":")" + IdToken(R"({"sub":"u"})") + R"("})",
       R"({"id_token":")" + IdToken(R"({"sub":"v"})") + R"("})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CatalogContentDigest::Of(c.a) == CatalogContentDigest::Of(c.b), c.same);
  }
}

TEST(CatalogContentDigestTest, TextThatIsNotJsonIsHashedRaw) {
  const auto raw_digest = [](std::string_view bytes) {
    std::string digest = Sha256Hex(bytes);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
  };
  // Near-JSON counts as raw text: one input has text after a complete object, another a trailing
  // comma, and neither may be hashed as the object {"a":1}.
  for (const std::string raw : {"model = \"gpt-5\"\n", "{\"a\":1} trailing", "", "{\"a\":1,}"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(CatalogContentDigest::Of(raw), raw_digest(raw));
  }
  // JSON is hashed in its canonical form instead.
  EXPECT_NE(CatalogContentDigest::Of(R"({"b":1,"a":2})"), raw_digest(R"({"b":1,"a":2})"));
}

class CatalogPathStatTest : public testing_support::ScratchDirTest {
 protected:
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // following SetMtime. A stream still open could flush later and move the time again.
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // Sets the last-write time to `seconds` after the Unix epoch.
  static void SetMtime(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(CatalogPathStatTest, DescribesPresentAndAbsentFiles) {
  const std::string path = Path("models_cache.json");
  Write(path, R"({"models":["a"]})");
  SetMtime(path, 1'700'000'000);
  const CatalogPathStat stat = CatalogPathStat::Of(path);
  // 16 is the byte length of {"models":["a"]}. The expected ticks add up to
  // 638'355'968'000'000'000.
  EXPECT_EQ(stat,
            (CatalogPathStat{path, true, 16, kTicksAt1700000000, CatalogContentDigest::Of(R"({"models":["a"]})")}));

  EXPECT_EQ(CatalogPathStat::Of(Path("missing.json")),
            (CatalogPathStat{Path("missing.json"), false, 0, 0, std::nullopt}));
  // A directory is described like a missing file. The check after it passes a previous stat of
  // another path, none of whose values may leak into the absent record.
  EXPECT_EQ(CatalogPathStat::Of(root_.string()), (CatalogPathStat{root_.string(), false, 0, 0, std::nullopt}));
  EXPECT_EQ(CatalogPathStat::Of(Path("missing.json"), stat),
            (CatalogPathStat{Path("missing.json"), false, 0, 0, std::nullopt}));
}

TEST_F(CatalogPathStatTest, ReusesThePreviousStatWhileLengthAndTimeAreUnchanged) {
  const std::string path = Path("models_cache.json");
  Write(path, R"({"v":"aaaa"})");
  SetMtime(path, 1'700'000'000);
  const CatalogPathStat before = CatalogPathStat::Of(path);

  // Same length, same time: the file is not read again, so its new content
  // goes unseen.
  Write(path, R"({"v":"bbbb"})");
  SetMtime(path, 1'700'000'000);
  EXPECT_EQ(CatalogPathStat::Of(path, before), before);
  // Without a usable previous stat it is read.
  EXPECT_NE(CatalogPathStat::Of(path).digest, before.digest);
  // Reuse needs the same path and a digest to hand on. Each altered copy breaks one of these while
  // length and time still match, so a digest other than the old one proves a fresh read.
  CatalogPathStat other_path = before;
  other_path.path = Path("elsewhere.json");
  EXPECT_NE(CatalogPathStat::Of(path, other_path).digest, before.digest);
  CatalogPathStat no_digest = before;
  no_digest.digest.reset();
  EXPECT_NE(CatalogPathStat::Of(path, no_digest).digest, before.digest);

  // A new time makes it read the file.
  SetMtime(path, 1'700'000'001);
  const CatalogPathStat after = CatalogPathStat::Of(path, before);
  // One second is 10'000'000 ticks of 100 ns. The length is still 12 bytes, so the time alone
  // caused the read.
  EXPECT_EQ(after.last_write_ticks, before.last_write_ticks + 10'000'000);
  EXPECT_EQ(after.digest, CatalogContentDigest::Of(R"({"v":"bbbb"})"));
}

TEST_F(CatalogPathStatTest, ContentNotWrittenByTheProbedProgramKeepsThePreviousDigest) {
  const std::string path = Path("models_cache.json");
  Write(path, R"({"client_version":"1.0","models":["a"]})");
  const CatalogPathStat before = CatalogPathStat::Of(path);
  // This text has 43 bytes against 39 before, and its time changes too, so the previous stat
  // cannot simply be reused and the predicate has to be asked.
  Write(path, R"({"client_version":"0.9","models":["a","b"]})");
  SetMtime(path, 1'700'000'000);

  std::vector<std::string> asked;
  // Returning false disowns the content. Each call adds an entry to asked, so the single entry
  // expected below also proves a single call, made with the raw text.
  const auto foreign = [&asked](const std::string& p, const std::string& content) {
    asked.push_back(p + " " + content);
    return false;
  };
  const CatalogPathStat kept = CatalogPathStat::Of(path, before, foreign);
  EXPECT_EQ(asked, std::vector<std::string>{path + R"( {"client_version":"0.9","models":["a","b"]})"});
  // Length and time are those of the new file but the digest is the old one, so SameCatalog sees
  // no change between before and kept.
  EXPECT_EQ(kept, (CatalogPathStat{path, true, 43, kTicksAt1700000000, before.digest}));

  const CatalogPathStat taken =
      CatalogPathStat::Of(path, before, [](const std::string&, const std::string&) { return true; });
  EXPECT_EQ(taken.digest, CatalogContentDigest::Of(R"({"client_version":"0.9","models":["a","b"]})"));
}

TEST(CatalogPathStatSameCatalogTest, ComparesDigestsOrElseLengthAndTime) {
  const CatalogPathStat a{"/a", true, 10, 100, "D1"};
  const CatalogPathStat absent{"/a", false, 0, 0, std::nullopt};
  const CatalogPathStat unread{"/a", true, 10, 100, std::nullopt};
  struct Case {
    const char* name;
    std::vector<CatalogPathStat> x;
    std::vector<CatalogPathStat> y;
    bool same;
  };
  // When both sides have a digest it alone decides, so length 10 against 11 is ignored. A digest
  // on one side only is a change, even with equal length and time. Two absent entries are equal
  // whatever else they hold, and the lists must agree in size and path.
  const std::vector<Case> cases{
      {"equal digests, other length and time", {a}, {CatalogPathStat{"/a", true, 11, 200, "D1"}}, true},
      {"other digest", {a}, {CatalogPathStat{"/a", true, 10, 100, "D2"}}, false},
      {"digest lost", {a}, {unread}, false},
      {"both absent", {absent}, {CatalogPathStat{"/a", false, 5, 5, "X"}}, true},
      {"appeared", {absent}, {a}, false},
      {"removed", {a}, {absent}, false},
      {"unread, same length and time", {unread}, {unread}, true},
      {"unread, other time", {unread}, {CatalogPathStat{"/a", true, 10, 101, std::nullopt}}, false},
      {"unread, then read", {unread}, {a}, false},
      {"other path", {a}, {CatalogPathStat{"/b", true, 10, 100, "D1"}}, false},
      {"other count", {a}, {a, a}, false},
      {"both empty", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CatalogPathStat::SameCatalog(c.x, c.y), c.same);
  }
}

}  // namespace
}  // namespace drav

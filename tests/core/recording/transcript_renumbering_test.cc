/*
 * Checks how a line map is kept on disk between processes. The numbering, made of segments and
 * pins, is a small text file written by Record and read by Read, while the line hashes sit beside
 * it in a binary file handled by SaveHashes and ReadHashes. A reader has to join the two again to
 * get a full TranscriptLineMap. Numbering text that does not parse gives no map, and a torn end of
 * the hash file is ignored.
 */
#include "core/recording/transcript_renumbering.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/recording/spool_partition.h"
#include "tests/support/line_views.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using Segment = TranscriptLineMap::Segment;

// The mask drops the file type bits, so the result compares directly with an octal mode such as
// 0600.
mode_t RenumberingModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class TranscriptRenumberingTest : public testing_support::ScratchDirTest {
 protected:
  // Every call builds a new store over the same directory, so two stores share state through the
  // files alone. The port and final slash in the address do not affect the directory name, which
  // equals the one for the plain host form.
  TranscriptRenumbering Store() const {
    return TranscriptRenumbering(ConfigRoot((root_ / "config").string()), "https://team.example:443/",
                                 SystemAtomicWriteCalls());
  }
};

TEST_F(TranscriptRenumberingTest, NumberingTextReadsBackOrAsNone) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::vector<Segment>> segments;
    std::map<int32_t, int32_t> pins;
  };
  // A malformed line makes the whole text unreadable, but a well-formed segment that starts before
  // the previous one is just skipped. At least one segment is required, and 2147483648 is refused
  // because it is one more than a signed 32-bit number can hold.
  const std::vector<Case> cases = {
      {"segments and a pin", "0 0\n50 50\nk 52 60\n", std::vector<Segment>{{0, 0}, {50, 50}}, {{52, 60}}},
      {"unknown line", "x 1\n", std::nullopt, {}},
      {"no segment", "k 1 2\n", std::nullopt, {}},
      {"empty", "", std::nullopt, {}},
      {"signs and a later pin wins", "+0 -3\n10 +4\nk 1 2\nk 1 5\n", std::vector<Segment>{{0, -3}, {10, 4}}, {{1, 5}}},
      {"out-of-order segment dropped", "0 0\n50 50\n40 1\n", std::vector<Segment>{{0, 0}, {50, 50}}, {}},
      {"beyond 32 bits", "0 2147483648\n", std::nullopt, {}},
      {"two spaces", "0  0\n", std::nullopt, {}},
      {"blank line inside", "0 0\n\n5 5\n", std::nullopt, {}},
      {"no final LF", "0 1", std::vector<Segment>{{0, 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = TranscriptRenumbering::ParseNumbering(c.text);
    ASSERT_EQ(map.has_value(), c.segments.has_value());
    // The assertion above has already shown that both sides are empty, so there is nothing left to
    // compare.
    if (!map) continue;
    EXPECT_EQ(map->Segments(), *c.segments);
    EXPECT_EQ(map->Pins(), c.pins);
  }
}

TEST_F(TranscriptRenumberingTest, OnlyPlainKeysHaveFiles) {
  const TranscriptRenumbering store = Store();
  EXPECT_TRUE(store.PathFor("abcXYZ019"));
  EXPECT_TRUE(store.PathFor(std::string(128, 'a')));
  // Keys become file names, so just ASCII letters and digits pass, from 1 to 128 of them. That
  // shuts out separators and dot names as well as the accented letter.
  for (std::string_view key : {"", "a-b", "a_b", "a/b", "..", "é"}) EXPECT_FALSE(store.PathFor(key)) << key;
  EXPECT_FALSE(store.PathFor(std::string(129, 'a')));
  EXPECT_FALSE(store.SaveHashes("a-b", {1, 2}, 0, 2));
  EXPECT_EQ(store.Directory(), (root_ / "config" / "transcript-renumbering").string() + "/" +
                                   SpoolPartition::DirectoryName("https://team.example"));
  EXPECT_EQ(SpoolPartition::DirectoryName(std::nullopt), "none");
}

TEST_F(TranscriptRenumberingTest, HashesAreRewrittenFromTheFirstLineThatMayHaveChanged) {
  const TranscriptRenumbering store = Store();
  EXPECT_TRUE(store.ReadHashes("s1").empty());
  ASSERT_TRUE(store.SaveHashes("s1", {1, 2, 3, 4}, 0, 4));
  EXPECT_EQ(store.ReadHashes("s1"), (std::vector<uint64_t>{1, 2, 3, 4}));
  // Hashes before index 2 are already stored, so writing starts there and goes on to index 6. The
  // last value has eight different bytes, which would show a mix-up in byte order.
  ASSERT_TRUE(store.SaveHashes("s1", {1, 2, 9, 9, 9, 0x0102030405060708}, 2, 6));
  EXPECT_EQ(store.ReadHashes("s1"), (std::vector<uint64_t>{1, 2, 9, 9, 9, 0x0102030405060708}));
  ASSERT_TRUE(store.SaveHashes("s1", {1, 2, 9}, 6, 3));  // `to` below what is stored cuts the file
  EXPECT_EQ(store.ReadHashes("s1"), (std::vector<uint64_t>{1, 2, 9}));

  // Little-endian, eight bytes each; a torn trailing part is ignored.
  const std::string hashes_path = *store.PathFor("s1") + ".hashes";
  std::ifstream in(hashes_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 24u);
  // The explicit length is needed because the literal holds NUL bytes and would otherwise end
  // after the first byte.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  std::ofstream(hashes_path, std::ios::binary | std::ios::app) << "abc";
  // The file is now 24 + 3 = 27 bytes, which holds three whole hashes.
  EXPECT_EQ(store.ReadHashes("s1").size(), 3u);
}

TEST_F(TranscriptRenumberingTest, AStoredMapReadsBackInANewProcessWithOwnerOnlyFiles) {
  TranscriptLineMap map;
  std::vector<std::string> lines;
  std::vector<int32_t> numbers;
  for (int i = 0; i < 80; ++i) {
    lines.push_back("{\"n\":" + std::to_string(i) + "}");
    numbers.push_back(i);
  }
  map.Observe(testing_support::LineViews(lines), numbers, 80);
  map.Rewritten(50, 100, 80);
  map.Match({"{\"n\":60}"}, {52}, 50);
  const TranscriptRenumbering store = Store();
  store.Record("s1", map);
  // The rewrite cut the hashes to 50 and left the saved count at 0, so all 50 are written.
  ASSERT_TRUE(store.SaveHashes("s1", map.Hashes(), map.SavedThrough(), 50));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain checks here: a failed one is this process's exit code.
    const TranscriptRenumbering reader = Store();
    auto read = reader.Read("s1");
    if (!read) ::_exit(2);
    const std::vector<uint64_t> hashes = reader.ReadHashes("s1");
    TranscriptLineMap stored(read->Segments(), read->Pins(), hashes);
    if (stored.ToFile(120) != 70) ::_exit(3);
    if (stored.ToServer(52) != 60) ::_exit(4);
    if (hashes.size() != 50 || !stored.Matches(49, "{\"n\":49}")) ::_exit(5);
    if (stored.SavedThrough() != 50) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string numbering = *store.PathFor("s1");
  std::ifstream in(numbering);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "0 0\n50 50\nk 52 60\n");
  EXPECT_EQ(RenumberingModeOf(numbering), 0600u);
  EXPECT_EQ(RenumberingModeOf(numbering + ".hashes"), 0600u);
  EXPECT_EQ(RenumberingModeOf(store.Directory()), 0700u);
  EXPECT_EQ(RenumberingModeOf((root_ / "config" / "transcript-renumbering").string()), 0700u);
}

TEST_F(TranscriptRenumberingTest, UnreadableOrMalformedFilesReadAsNone) {
  const TranscriptRenumbering store = Store();
  EXPECT_FALSE(store.Read("s1"));
  std::filesystem::create_directories(store.Directory());
  std::ofstream(*store.PathFor("s1")) << "0 0\nbroken\n";
  EXPECT_FALSE(store.Read("s1"));
  std::filesystem::remove(*store.PathFor("s1"));
  // A directory at the file's path can't be read as a numbering, and Read reports none for it as
  // it does for a missing file.
  std::filesystem::create_directory(*store.PathFor("s1"));
  EXPECT_FALSE(store.Read("s1"));
}

// Every prefix of a stored numbering file reads as a map or as none.
TEST_F(TranscriptRenumberingTest, EveryTruncationOfTheNumberingFile) {
  // The text includes a segment out of order, a negative pin line and the largest 32-bit value, so
  // cuts fall inside each of these.
  const std::string whole = "0 0\n50 50\n-7 3\nk 52 60\nk -1 2147483647\n";
  for (size_t size = 0; size <= whole.size(); ++size) {
    auto map = TranscriptRenumbering::ParseNumbering(whole.substr(0, size));
    if (map) {
      EXPECT_EQ(map->Segments().front().start, 0);
      // A final LF is not required, so a cut inside a line can still give a map. Such a map has to
      // survive formatting and parsing with the same segments.
      EXPECT_EQ(TranscriptRenumbering::ParseNumbering(TranscriptRenumbering::FormatNumbering(*map))->Segments(),
                map->Segments());
    }
  }
}

}  // namespace
}  // namespace drav

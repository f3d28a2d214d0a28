/*
 * Checks how attachment state survives on disk: what a save writes, what a load accepts, and what
 * happens to damaged files. Loading has three outcomes: a missing file is silently empty, a file
 * that can't be parsed is moved aside with a warning, and a readable file loses just the entries
 * that lack something they need. Tests either save a full state or write JSON by hand, then load
 * it through a newly built store, so state passes between steps through the file alone. Tests that
 * check messages create their log capture before the store call they watch.
 */
#include "daemon/steering/mod_attachment_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/recording/session_ids.h"
#include "daemon/steering/claude/mod_agent_ids.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace mod_attachment_store_test {
namespace {

using testing_support::CapturedLog;

// Upper case on purpose: the agent id must not depend on how the session is written, and an
// attachment must keep this text exactly as given.
constexpr std::string_view kSession = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// This and kRow are already in the hyphenated lower-case form that a load produces, so they can be
// compared with loaded values directly.
constexpr std::string_view kDispatch = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kRow = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Dereferenced without a check, so pass only text that parses as a session GUID.
std::string AgentOf(std::string_view session) { return *ModAgentIds::AgentIdOfSession(session); }

class ModAttachmentStoreTest : public testing_support::ScratchDirTest {
 protected:
  std::string Path() const { return (root_ / "state" / "steering-attachments.json").string(); }
  // A new store on each call means that a Load after a TrySave can't be answered from an earlier
  // object's memory.
  ModAttachmentStore Store() const { return ModAttachmentStore(Path(), clock_, Logger("Steering")); }
  // Opening the stream truncates the file, so each call replaces the previous text. The temporary
  // stream closes at the end of its statement, which puts the text on disk before a following
  // Load.
  void WriteFile(std::string_view text) const {
    std::filesystem::create_directories(root_ / "state");
    std::ofstream(Path()) << text;
  }
  // Matches by prefix because the rest of the name varies. The iterator throws if the state folder
  // doesn't exist, so call this after WriteFile.
  bool SetAside() const {
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "state")) {
      if (entry.path().filename().string().starts_with("steering-attachments.json.corrupt-")) return true;
    }
    return false;
  }

  testing_support::ManualClock clock_;
};

// Puts one entry in each of the seven parts, all complete enough to survive a load. The values are
// fixed, so two calls compare equal and a test can check a loaded file against a fresh one.
ModAttachmentFile FullFile() {
  ModAttachmentFile file;
  const std::string agent = AgentOf(kSession);
  // The time is in nanoseconds: 1.7e18 is 1,700,000,000 s after the epoch, 2023-11-14T22:13:20Z, a
  // whole second with no fraction to lose in the text form.
  file.attachments.push_back({.agent_id = agent,
                              .session_id = std::string(kSession),
                              .process_key = "4242:tty1",
                              .replaces_agent_id = std::nullopt,
                              .attached_at = json::DateTimeOffset::FromUnixNanos(1'700'000'000'000'000'000)});
  file.handed_over.Set(kDispatch, ModHandover{.agent_id = agent, .process_key = "4242:tty1"});
  // A link report carries a row and no reason. The count of 2 shows that refusals are stored and
  // don't restart from zero after a load.
  file.reports.push_back({.kind = "link",
                          .dispatch_id = *json::Guid::Parse(kDispatch),
                          .agent_id = agent,
                          .session_id = std::string(kSession),
                          .row_uuid = json::Guid::Parse(kRow),
                          .reason = std::nullopt,
                          .refusals = 2});
  file.replaced.Set("mod-0123456789abcdef", "77:tty2");
  // Stored in canonical form, unlike the attachment's session above; both spellings have to come
  // back unchanged.
  file.stopped.push_back({.session_id = *SessionIds::Canonical(kSession), .process_key = "1:tty3"});
  file.carried_from.Set(agent, "mod-0123456789abcdef");
  file.reported.push_back(std::string(kRow));
  return file;
}

TEST(ModAgentIdsTest, AgentIdComesFromTheCanonicalSessionAndTheProcessIdFromTheKey) {
  // The same GUID in upper case with hyphens and in lower case without them gives one id.
  EXPECT_EQ(AgentOf(kSession), AgentOf("6f9619ff8b86d011b42d00c04fc964ff"));
  EXPECT_TRUE(ModAgentIds::IsAgentId(AgentOf(kSession)));
  // SHA-256 of "abc" starts ba7816bf8f01cfea.
  EXPECT_EQ(ModAgentIds::AgentIdFor("abc"), "mod-ba7816bf8f01cfea");
  // Each id breaks the form in one place: upper-case hex, 15 digits instead of 16, an extra
  // character, and an underscore for the hyphen.
  for (std::string_view bad : {"mod-BA7816BF8F01CFEA", "mod-ba7816bf8f01cfe", "mod-ba7816bf8f01cfeag", "mod_ba7816bf8f01cfea"}) {
    EXPECT_FALSE(ModAgentIds::IsAgentId(bad)) << bad;
  }
  // A pid needs digits alone before the first colon, and a value that fits: 99999999999 is beyond
  // a 32-bit int and gives 0, while "7::" gives 7 because the second colon is ignored.
  const std::pair<std::string_view, int> keys[] = {
      {"4242:tty1", 4242}, {":4242", 0}, {"4242", 0}, {"42a:x", 0}, {"99999999999:x", 0}, {"7::", 7}};
  for (const auto& [key, pid] : keys) EXPECT_EQ(ModAgentIds::PidOf(key), pid) << key;
}

TEST_F(ModAttachmentStoreTest, SavesOwnerOnlyWithoutEmptyMembersAndReadsBackEqual) {
  CapturedLog log;
  const ModAttachmentFile file = FullFile();
  ASSERT_TRUE(Store().TrySave(file));

  struct stat file_stat {}, dir_stat{};
  ASSERT_EQ(::stat(Path().c_str(), &file_stat), 0);
  ASSERT_EQ(::stat((root_ / "state").c_str(), &dir_stat), 0);
  // The mask leaves out the file-type bits that st_mode also holds.
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);

  std::stringstream text;
  text << std::ifstream(Path()).rdbuf();
  EXPECT_EQ(text.str().find('\n'), std::string::npos);
  // Unset optionals are left out instead of being written as null. FullFile leaves this member and
  // the reason unset.
  EXPECT_EQ(text.str().find("replacesAgentId"), std::string::npos);
  EXPECT_EQ(text.str().find("\"reason\""), std::string::npos);
  EXPECT_NE(text.str().find("\"handedOver\":{\"" + std::string(kDispatch) + "\""), std::string::npos);
  EXPECT_NE(text.str().find("\"refusals\":2"), std::string::npos);

  EXPECT_EQ(Store().Load(), file);
  // Neither the save nor the clean load may log anything.
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(ModAttachmentStoreTest, MissingFileIsEmptyAndSilentAndPartialFilesReadTheRestAsEmpty) {
  CapturedLog log;
  EXPECT_EQ(Store().Load(), ModAttachmentFile::Empty());
  // A stopped pair accepts "abc" as its session, although an attachment with that session is
  // dropped for not being a GUID.
  WriteFile(R"({"stopped":[{"sessionId":"abc","processKey":"1:x"}]})");
  const ModAttachmentFile only_stopped = Store().Load();
  EXPECT_EQ(only_stopped.stopped.size(), 1u);
  EXPECT_TRUE(only_stopped.attachments.empty() && only_stopped.reported.empty() && only_stopped.carried_from.empty());
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(ModAttachmentStoreTest, UnreadableFileIsSetAsideWithOneWarningAndStartsEmpty) {
  // Covers a bare null, JSON that is cut off, and members of the wrong type. A wrong type in one
  // entry condemns the whole file: refusals as the string "1" sets it aside, while the number -1
  // costs just that entry.
  const struct {
    std::string_view text;
    std::string_view why;
  } cases[] = {
      {"null", "it holds nothing"},
      {"{\"attachments\":", ""},
      {"{\"attachments\":5}", ""},
      {"{\"reports\":[{\"kind\":\"link\",\"dispatchId\":null}]}", ""},
      {"{\"reports\":[{\"kind\":\"link\",\"refusals\":\"1\"}]}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, a copy set aside by an earlier case would satisfy SetAside for a later one.
    std::filesystem::remove_all(root_ / "state");
    WriteFile(c.text);
    // Created anew in each round, so the count of one warning covers this case alone.
    CapturedLog log;
    EXPECT_EQ(Store().Load(), ModAttachmentFile::Empty());
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].event_id, ModAttachmentStore::kLogUnreadable.event_id);
    EXPECT_TRUE(log.Contains("can't be read, so it starts empty: " + std::string(c.why)));
    // The bad file is moved, not copied, which leaves the path free for the next save.
    EXPECT_FALSE(std::filesystem::exists(Path()));
    EXPECT_TRUE(SetAside());
  }
}

TEST_F(ModAttachmentStoreTest, DropsEachEntryThatMissesWhatItNeedsAndCountsThemOnce) {
  const std::string agent = AgentOf(kSession);
  // Well formed, but derived from a different session, so it tests the match between id and
  // session and not the id's form.
  const std::string other_agent = AgentOf("11111111-2222-3333-4444-555555555555");
  const std::string dispatch(kDispatch);
  const std::string row(kRow);
  // Each case: one entry of one part, and whether it is kept.
  const struct {
    std::string_view what;
    std::string json;
    // The pairs show where checks differ: a report's session may be plain "s", but an attachment's
    // must be a GUID that yields its agent id. Report kinds are case-sensitive, a link needs a
    // non-zero row, and a rejected report needs a reason.
    bool kept;
  } cases[] = {
      {"attachment", R"({"attachments":[{"agentId":")" + agent + R"(","sessionId":")" + std::string(kSession) +
                         R"(","processKey":"1:a","attachedAt":"2024-01-01T00:00:00+00:00"}]})",
       true},
      {"attachment of another session's id",
       R"({"attachments":[{"agentId":")" + other_agent + R"(","sessionId":")" + std::string(kSession) +
           R"(","processKey":"1:a","attachedAt":"2024-01-01T00:00:00+00:00"}]})",
       false},
      {"attachment without process key", R"({"attachments":[{"agentId":")" + agent + R"(","sessionId":")" +
                                             std::string(kSession) + R"(","attachedAt":"2024-01-01T00:00:00Z"}]})",
       false},
      {"attachment replacing a malformed id",
       R"({"attachments":[{"agentId":")" + agent + R"(","sessionId":")" + std::string(kSession) +
           R"(","processKey":"1:a","replacesAgentId":"mod-x","attachedAt":"2024-01-01T00:00:00Z"}]})",
       false},
      {"attachment whose session is no GUID",
       R"({"attachments":[{"agentId":")" + ModAgentIds::AgentIdFor("abc") +
           R"(","sessionId":"abc","processKey":"1:a","attachedAt":"2024-01-01T00:00:00Z"}]})",
       false},
      {"null attachment", R"({"attachments":[null]})", false},
      {"link report", R"({"reports":[{"kind":"link","dispatchId":")" + dispatch + R"(","agentId":")" + agent +
                          R"(","sessionId":"s","rowUuid":")" + row + R"(","refusals":0}]})",
       true},
      {"link report without row", R"({"reports":[{"kind":"link","dispatchId":")" + dispatch + R"(","agentId":")" +
                                      agent + R"(","sessionId":"s","refusals":0}]})",
       false},
      {"link report with a zero row",
       R"({"reports":[{"kind":"link","dispatchId":")" + dispatch + R"(","agentId":")" + agent +
           R"(","sessionId":"s","rowUuid":"00000000-0000-0000-0000-000000000000","refusals":0}]})",
       false},
      {"report of kind Link", R"({"reports":[{"kind":"Link","dispatchId":")" + dispatch + R"(","agentId":")" + agent +
                                  R"(","sessionId":"s","rowUuid":")" + row + R"(","refusals":0}]})",
       false},
      {"rejected report without reason",
       R"({"reports":[{"kind":"rejected","dispatchId":")" + dispatch + R"(","agentId":")" + agent + R"(","refusals":0}]})",
       false},
      {"unconfirmed report", R"({"reports":[{"kind":"unconfirmed","dispatchId":")" + dispatch + R"(","agentId":")" +
                                 agent + R"(","reason":"attachment_lapsed","refusals":3}]})",
       true},
      {"report of kind dropped", R"({"reports":[{"kind":"dropped","dispatchId":")" + dispatch + R"(","agentId":")" +
                                     agent + R"(","reason":"x","refusals":0}]})",
       false},
      {"report with negative refusals", R"({"reports":[{"kind":"rejected","dispatchId":")" + dispatch +
                                            R"(","agentId":")" + agent + R"(","reason":"x","refusals":-1}]})",
       false},
      {"report with a zero dispatch", R"({"reports":[{"kind":"rejected","dispatchId":"00000000-0000-0000-0000-000000000000","agentId":")" +
                                          agent + R"(","reason":"x","refusals":0}]})",
       false},
      {"hand-over", R"({"handedOver":{")" + dispatch + R"(":{"agentId":")" + agent + R"(","processKey":"1:a"}}})", true},
      {"hand-over under a non-GUID key", R"({"handedOver":{"x":{"agentId":")" + agent + R"(","processKey":"1:a"}}})",
       false},
      {"hand-over without process key", R"({"handedOver":{")" + dispatch + R"(":{"agentId":")" + agent + R"("}}})",
       false},
      {"replaced", R"({"replaced":{")" + agent + R"(":"1:a"}})", true},
      {"replaced with an empty key", R"({"replaced":{")" + agent + R"(":""}})", false},
      {"carried from", R"({"carriedFrom":{")" + agent + R"(":")" + other_agent + R"("}})", true},
      {"carried from a malformed id", R"({"carriedFrom":{")" + agent + R"(":"mod-1"}})", false},
      {"stopped pair without process key", R"({"stopped":[{"sessionId":"abc"}]})", false},
      {"reported", R"({"reported":[")" + row + R"("]})", true},
      {"reported zero GUID", R"({"reported":["00000000-0000-0000-0000-000000000000"]})", false},
      {"reported non-GUID", R"({"reported":["row"]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.json);
    CapturedLog log;
    const ModAttachmentFile file = Store().Load();
    // Summing all seven parts also catches an entry that turns up in a part it wasn't written to.
    const size_t entries = file.attachments.size() + file.reports.size() + file.handed_over.size() +
                           file.replaced.size() + file.carried_from.size() + file.stopped.size() +
                           file.reported.size();
    EXPECT_EQ(entries, c.kept ? 1u : 0u);
    // Checked in both directions: a dropped entry must be counted in the log, and a kept one must
    // not be.
    EXPECT_EQ(log.Contains("had 1 entries missing what they need; they were dropped"), !c.kept);
    // Dropping an entry leaves the file in place, unlike text that can't be read.
    EXPECT_TRUE(std::filesystem::exists(Path()));
  }
}

TEST_F(ModAttachmentStoreTest, DispatchIdsOfAnyNotationReadBackHyphenatedLowerCase) {
  const std::string agent = AgentOf(kSession);
  // One id is in braces and upper case, the other is 32 bare digits. Both must be normalised on
  // load, because later lookups compare text.
  WriteFile(R"({"handedOver":{"{0F8FAD5B-D9CB-469F-A165-70867728950E}":{"agentId":")" + agent +
            R"(","processKey":"1:a"}},"reported":["7C9E6679742540DE944BE07FC1F90AE7"]})");
  const ModAttachmentFile file = Store().Load();
  EXPECT_NE(file.handed_over.Find(kDispatch), nullptr);
  EXPECT_EQ(file.reported, std::vector<std::string>{std::string(kRow)});
}

// A save makes its folder private first, so a read-only folder would be
// writable again by the time it writes: the folder that fails the save here
// is one the store refuses to take over (sticky and open to everyone),
// which stops root as well.
TEST_F(ModAttachmentStoreTest, AFailedSaveWarnsAndLeavesThePreviousFile) {
  ASSERT_TRUE(Store().TrySave(FullFile()));
  // This is mode 01777. Adding the sticky bit is what makes the store refuse the folder instead of
  // tightening its mode.
  std::filesystem::permissions(root_ / "state", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  CapturedLog log;
  EXPECT_FALSE(Store().TrySave(ModAttachmentFile::Empty()));
  // Back to 0700, so the load below meets a folder like the one a save leaves.
  std::filesystem::permissions(root_ / "state", std::filesystem::perms::owner_all);
  EXPECT_TRUE(log.Contains("could not be saved"));
  // The failed save was of an empty state, so finding the full one proves that the old file was
  // neither truncated nor replaced.
  EXPECT_EQ(Store().Load(), FullFile());
}

// Every prefix of a full file loads to a state or to the empty one, never a
// crash.
TEST_F(ModAttachmentStoreTest, EveryTruncationLoadsOrStartsEmpty) {
  ASSERT_TRUE(Store().TrySave(FullFile()));
  std::stringstream whole;
  whole << std::ifstream(Path()).rdbuf();
  // Kept in memory because the loop deletes the folder, and the saved file with it, in every
  // round.
  const std::string text = whole.str();
  CapturedLog log;
  // Runs from the empty text up to and including the whole text, which is the one length that must
  // load in full.
  for (size_t length = 0; length <= text.size(); ++length) {
    std::filesystem::remove_all(root_ / "state");
    WriteFile(text.substr(0, length));
    const ModAttachmentFile file = Store().Load();
    if (length == text.size()) {
      EXPECT_EQ(file, FullFile());
    } else {
      // Even the text one character short must load as empty: a save ends with the closing brace
      // and no newline, so each shorter prefix is incomplete JSON. A trailing newline would break
      // this, as the text without it would still load in full.
      EXPECT_EQ(file, ModAttachmentFile::Empty()) << length;
    }
  }
}

}  // namespace
}  // namespace mod_attachment_store_test
}  // namespace drav

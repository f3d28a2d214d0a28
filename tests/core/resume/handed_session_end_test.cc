/*
 * Exercises session-end requests that wait as files in a watchers directory until they are
 * claimed, put off, returned or moved into the hook spool. The state lives in the files: the name
 * carries the session and any claim, the modification time says when the end was handed over, and
 * a drav_handoff member holds server, vendor, attempts and the next due time. The fixture supplies
 * scratch directories and a manual clock, so ages and waits are exact. Plain tests cover parsing,
 * names and spool bodies; fixture tests follow requests through claim, deferral, recovery and
 * sweep.
 */
#include "core/resume/handed_session_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/harness/disabled_sessions.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Request = HandedSessionEndRequest;
using TimePoint = Request::TimePoint;

constexpr char kHandedEndServer[] = "https://team.example.com";

class HandedSessionEndTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    // The inherited root_ is used for the paths below, so the base setup has to come first.
    ScratchDirTest::SetUp();
    watchers_.directory = (root_ / "watchers").string();
    fs::create_directories(watchers_.directory);
    // A whole number of seconds, because Touch cuts file times to seconds; comparisons such as
    // now_ - 5s would otherwise miss by a fraction.
    now_ = TimePoint(std::chrono::seconds(1'800'000'000));
    clock_.SetUtcNow(now_);
  }

  // A parked request last written `age` before now.
  std::string Park(const std::string& name, const std::string& text, std::chrono::seconds age = 600s) {
    const std::string path = watchers_.directory + "/" + name;
    // The temporary stream closes at the end of this statement. The text is therefore on file
    // before Touch sets the time, and no later write can replace that time with the real one.
    std::ofstream(path, std::ios::trunc) << text;
    Touch(path, now_ - age);
    return path;
  }
  // Sets access and modification time alike. The assertion needs a function returning void, and
  // its failure ends only Touch, not the calling test.
  static void Touch(const std::string& path, TimePoint at) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static std::string Read(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(watchers_.directory)) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so names are sorted before tests compare them with
    // exact lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Builds a new spool object on each call. Sweep and Spooled see the same entries because config
  // root and server are the same, not because they share an object.
  HookSpool Spool() const {
    return HookSpool(ConfigRoot((root_ / "config").string()), clock_, kHandedEndServer, SystemAtomicWriteCalls());
  }
  std::vector<HookSpoolEntry> Spooled(const std::string& session) const {
    std::vector<HookSpoolEntry> entries;
    std::optional<std::string> path = Spool().LivePathFor(session);
    // No live file for the session counts as nothing spooled, which is what tests of dropped
    // requests expect.
    if (!path) return entries;
    std::ifstream in(*path);
    for (std::string line; std::getline(in, line);) {
      // Lines that do not parse as entries are left out, so the size of the result counts readable
      // entries, not lines.
      if (std::optional<HookSpoolEntry> entry = HookSpool::Entry(line)) entries.push_back(*entry);
    }
    return entries;
  }
  // The result is the number of requests spooled; requests that are dropped without being spooled
  // do not add to it.
  int Sweep(const AgentSessionNotes* notes = nullptr) {
    const HookSpool spool = Spool();
    return HandedSessionEndSweep::SpoolDue(watchers_, spool, ConfigRoot((root_ / "config").string()),
                                           std::string(kHandedEndServer), DaemonStore((root_ / "daemons").string()),
                                           clock_, SystemAtomicWriteCalls(), notes);
  }

  WatcherPaths watchers_;
  TimePoint now_;
  testing_support::ManualClock clock_;
};

TEST(HandedSessionEndParseTest, TheHandOverMemberIsReadOrTheWholeTextKept) {
  const std::string payload = R"({"session_id":"s","reason":"exit"})";
  struct Case {
    std::string name;
    std::string text;
    HandedEndState expected;
  };
  // The expected state when no hand-over is read: defaults everywhere, with the input text
  // untouched as payload.
  const auto stateless = [](std::string text) {
    HandedEndState state;
    state.payload = std::move(text);
    return state;
  };
  const std::string full =
      R"({"session_id":"s","drav_handoff":{"server":"https://a","attempts":2,"not_before":638000000000000000,)"
      R"("vendor":"codex","agent_pid":42},"reason":"exit"})";
  // Expected states are listed as payload, server, vendor, attempts, not_before ticks and agent
  // pid. A member that is read disappears from the payload, while the other members keep their
  // order. One bad field rejects the whole member: attempts of 2147483648, one above INT32_MAX,
  // leaves the full text as payload and the other fields at their defaults. Null or empty fields
  // are not bad; they give the defaults, with "muse" as vendor.
  const Case cases[] = {
      {"no hand-over", payload, stateless(payload)},
      {"full state", full, {payload, "https://a", "codex", 2, 638000000000000000, 42}},
      {"nulls and empty vendor",
       R"({"session_id":"s","reason":"exit","drav_handoff":{"server":null,"vendor":"","agent_pid":null}})",
       {payload, std::nullopt, "muse", 0, 0, std::nullopt}},
      {"negative not_before", R"({"drav_handoff":{"not_before":-1}})",
       stateless(R"({"drav_handoff":{"not_before":-1}})")},
      {"not_before past the last tick", R"({"drav_handoff":{"not_before":3155378976000000000}})",
       stateless(R"({"drav_handoff":{"not_before":3155378976000000000}})")},
      {"attempts beyond 32 bits", R"({"drav_handoff":{"attempts":2147483648}})",
       stateless(R"({"drav_handoff":{"attempts":2147483648}})")},
      {"server of another type", R"({"drav_handoff":{"server":5}})", stateless(R"({"drav_handoff":{"server":5}})")},
      {"hand-over not an object", R"({"drav_handoff":"x"})", stateless(R"({"drav_handoff":"x"})")},
      {"array", "[1]", stateless("[1]")},
      {"not JSON", "end", stateless("end")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Request::Parse(c.text), c.expected);
  }
  // What Render writes, Parse reads back; a request without state stays as it is.
  const std::string rendered = Request::Render(payload, "https://a", 3, 5, "codex", 7);
  EXPECT_EQ(Request::Parse(rendered), (HandedEndState{payload, "https://a", "codex", 3, 5, 7}));
  // The due time of 5 is not written on its own: without server, attempts, agent pid or a vendor
  // other than "muse" there is no state to keep.
  EXPECT_EQ(Request::Render(payload, std::nullopt, 0, 5, "muse", std::nullopt), payload);
  // An array has no place for a member, so the payload comes back unchanged and the state passed
  // in is not recorded.
  EXPECT_EQ(Request::Render("[1]", "https://a", 1, 5, "codex", std::nullopt), "[1]");
}

// A hook's write cut short at any byte is never half read: no state comes
// out of a torn hand-over member, the whole text stays the payload, and the
// post made of it still names the session and its end.
TEST(HandedSessionEndParseTest, EveryTruncationKeepsTheWholeTextAndNoState) {
  const std::string full =
      R"({"session_id":"s","drav_handoff":{"server":"https://a","attempts":2,"not_before":638000000000000000,)"
      R"("vendor":"codex","agent_pid":42},"reason":"exit"})";
  // Stops one byte short of the full text, which would parse with its state; the check after the
  // loop covers that case.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string torn = full.substr(0, cut);
    HandedEndState stateless;
    stateless.payload = torn;
    EXPECT_EQ(Request::Parse(torn), stateless);
    boost::json::error_code error;
    // No strict prefix of a JSON object is valid JSON, so each pass takes Spoolable's path for
    // unreadable text, and the result must still parse. The error code overload reports a failure
    // without throwing.
    const boost::json::value body = boost::json::parse(HandedSessionEndSweep::Spoolable(torn, "s"), error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body.as_object().at("session_id"), "s");
    EXPECT_TRUE(body.as_object().contains("hook_event_name"));
  }
  EXPECT_EQ(Request::Parse(full).attempts, 2);
}

TEST(HandedSessionEndNamesTest, NameRules) {
  EXPECT_TRUE(Request::HandedOverBy("codex"));
  EXPECT_TRUE(Request::HandedOverBy("muse"));
  EXPECT_FALSE(Request::HandedOverBy("Codex"));
  EXPECT_FALSE(Request::HandedOverBy("claude"));
  struct Case {
    std::string name;
    bool parked;
    bool of_session;  // of session "Abc"
  };
  // A parked name needs a non-empty session, a dot and the exact ending, so a claimed file no
  // longer counts as parked. Session matching ignores case and allows one extra dotted part:
  // abc.x.t belongs to "Abc", abc.x.y.t does not.
  const Case cases[] = {
      {"abc.t-end-requested", true, true},   {"ABC.t-end-requested", true, true},
      {"abc.x.t-end-requested", true, true}, {"abc.x.y.t-end-requested", true, false},
      {"abcd.t-end-requested", true, false}, {".t-end-requested", false, false},
      {"abc-end-requested", false, false},   {"abc.t-end-requested.1.claimed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Request::IsParkedName(c.name), c.parked);
    EXPECT_EQ(Request::OfSession(c.name, "Abc"), c.of_session);
  }
  // The wait is 30 s doubled per attempt and capped at 1800 s: 5 attempts give 30 * 32 = 960, 6
  // would give 1920 and are cut to 1800. At 40 attempts the doubling would overflow 32 bits, yet
  // the cap must still hold.
  const std::vector<std::pair<int32_t, int64_t>> delays{{0, 30}, {1, 60}, {5, 960}, {6, 1800}, {40, 1800}};
  for (const auto& [attempts, seconds] : delays) EXPECT_EQ(Request::DelayFor(attempts).count(), seconds) << attempts;
}

// Sessions are listed exactly; one session's requests are found ignoring
// case, oldest first.
TEST_F(HandedSessionEndTest, ListingSessionsAndTheirRequests) {
  Park("abc.1-end-requested", "{}", 100s);
  Park("ABC.2-end-requested", "{}", 300s);
  Park("abc.x.y.z-end-requested", "{}", 50s);
  Park("noend", "{}");
  // A directory whose name looks like a request must not be listed as a session.
  fs::create_directories(watchers_.directory + "/dir.t-end-requested");
  std::vector<std::string> sessions = Request::SessionsWithPending(watchers_);
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{"ABC", "abc"}));
  // Age decides the order: the 300 s old request comes before the 100 s old one. The name with two
  // extra dotted parts is not among them.
  EXPECT_EQ(Request::Pending(watchers_, "abc"),
            (std::vector<std::string>{watchers_.directory + "/ABC.2-end-requested",
                                      watchers_.directory + "/abc.1-end-requested"}));
  // A watchers directory that does not exist means no sessions, not an error.
  EXPECT_TRUE(Request::SessionsWithPending(WatcherPaths{(root_ / "missing").string()}).empty());
  // A session id containing a slash gets no path, since it would name a file outside the watchers
  // directory or in a subdirectory.
  EXPECT_FALSE(Request::ResumedPathFor(watchers_, "../x"));
  EXPECT_FALSE(Request::ResumedPathFor(watchers_, "a/b"));
}

// A claim takes the oldest due request of the right server; a fresh one is
// claimed at once by the recorder but left to a live recorder by the sweep.
TEST_F(HandedSessionEndTest, ClaimingTakesDueRequestsOfTheServer) {
  // Both older requests must be passed over: this one is 900 s old but names another server, and
  // the next is 800 s old but due only in 10 s. The claim therefore falls on the youngest, 5 s
  // old.
  const std::string other =
      Park("s1.a-end-requested", R"({"drav_handoff":{"server":"https://other","attempts":1}})", 900s);
  const std::string later =
      Park("s1.b-end-requested",
           R"({"r":1,"drav_handoff":{"attempts":1,"not_before":)" + std::to_string(Request::TicksOf(now_ + 10s)) + "}}",
           800s);
  const std::string mine =
      Park("s1.c-end-requested",
           R"({"r":2,"drav_handoff":{"server":"https://team.example.com","vendor":"codex","agent_pid":9}})", 5s);
  std::optional<Request> claimed = Request::ClaimHandedEnd(watchers_, "s1", std::string(kHandedEndServer), clock_);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->payload, R"({"r":2})");
  EXPECT_EQ(claimed->source_path, mine);
  // The claim is part of the file name, made of the parked path, the claimant's token and
  // ".claimed", so the parked name can be worked out from it again.
  EXPECT_EQ(claimed->claimed_path, mine + "." + Request::OwnClaim() + ".claimed");
  EXPECT_EQ(claimed->vendor, "codex");
  EXPECT_EQ(claimed->Route(), "session-end/codex");
  EXPECT_EQ(claimed->agent_pid, 9);
  // The hand-over time comes from the file's modification time, which has to survive both the
  // claim and the return below.
  EXPECT_EQ(claimed->handed_at, now_ - 5s);
  EXPECT_TRUE(fs::exists(claimed->claimed_path));
  EXPECT_FALSE(fs::exists(mine));
  // Nothing else is due for this server.
  EXPECT_FALSE(Request::ClaimHandedEnd(watchers_, "s1", std::string(kHandedEndServer), clock_));
  Request::Unclaim(*claimed);
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_EQ(Request::HandedAtOf(mine), now_ - 5s);

  // A request of the same server parked meanwhile stands for a returned one.
  claimed = Request::ClaimHandedEnd(watchers_, "s1", std::string(kHandedEndServer), clock_);
  ASSERT_TRUE(claimed);
  // Takes the parked name while the older request is still claimed. Unclaim must then drop its own
  // file and not overwrite this one.
  Park("s1.c-end-requested", R"({"newer":true})", 1s);
  Request::Unclaim(*claimed);
  EXPECT_EQ(Read(mine), R"({"newer":true})");
  EXPECT_FALSE(fs::exists(claimed->claimed_path));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(later));

  // An empty payload is no request.
  const std::string empty = Park("s2.t-end-requested", "  ");
  EXPECT_FALSE(Request::ClaimHandedEnd(watchers_, "s2", std::string(kHandedEndServer), clock_));
  // The blank file is deleted as well as refused, so later claims do not meet it again.
  EXPECT_FALSE(fs::exists(empty));
}

// Each failed delivery parks the request again with one more attempt and a
// doubled wait, keeping the first hand-over's time.
TEST_F(HandedSessionEndTest, DeferralsBackOffAndKeepTheHandOverTime) {
  const std::string path = Park("s1.t-end-requested", R"({"session_id":"s1"})", 700s);
  const TimePoint handed = now_ - 700s;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    std::optional<Request> claimed = Request::ClaimHandedEnd(watchers_, "s1", std::nullopt, clock_);
    ASSERT_TRUE(claimed);
    Request::Defer(*claimed, clock_);
    EXPECT_EQ(Files(), std::vector<std::string>{"s1.t-end-requested"});
    // Defer writes new content, so the old modification time must be put back; otherwise each
    // failure would make the request look freshly handed over.
    EXPECT_EQ(Request::HandedAtOf(path), handed);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Not due again before its wait passed.
    EXPECT_FALSE(Request::ClaimHandedEnd(watchers_, "s1", std::nullopt, clock_));
    // Moves the clock exactly to the due time, which already counts as due. The waits are 30 s and
    // 60 s; after the third deferral the clock stays put, so the last wait of 120 s is still ahead
    // of now_ when the state is read.
    if (attempt < 3) clock_.SetUtcNow(now_ += Request::DelayFor(attempt - 1));
  }
  const HandedEndState state = Request::Parse(Read(path));
  EXPECT_EQ(state.attempts, 3);
  EXPECT_EQ(state.not_before_ticks, Request::TicksOf(now_ + 120s));
  EXPECT_EQ(state.payload, R"({"session_id":"s1"})");
}

// A claim whose process is gone goes back to its parked name, or away when
// a newer request was parked; a live process keeps its claims.
TEST_F(HandedSessionEndTest, AbandonedClaimsAreReturned) {
  const pid_t gone = fork();
  // The child leaves through _exit so that it does not run the test program's exit handlers.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Reaping matters: until it is waited for, an ended child still occupies its process id and
  // could pass for a living one.
  waitpid(gone, nullptr, 0);
  const std::string dead = "." + std::to_string(gone) + ".claimed";
  // Four outcomes are set up: a goes back to its parked name, b gives way to the newer request, c
  // belongs to this living process and stays, and d has a token that is not a process id and stays
  // too.
  Park("a.t-end-requested" + dead, R"({"a":1})");
  Park("b.t-end-requested" + dead, R"({"b":1})");
  Park("b.t-end-requested", R"({"b":2})");
  Park("c.t-end-requested." + Request::OwnClaim() + ".claimed", "{}");
  Park("d.t-end-requested.x.claimed", "{}");
  Request::RecoverAbandoned(watchers_);
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.t-end-requested", "b.t-end-requested",
                                               "c.t-end-requested." + Request::OwnClaim() + ".claimed",
                                               "d.t-end-requested.x.claimed"}));
  EXPECT_EQ(Read(watchers_.directory + "/b.t-end-requested"), R"({"b":2})");
}

// Several processes race for one request: exactly one gets it.
TEST_F(HandedSessionEndTest, OneOfSeveralProcessesWinsAClaim) {
  for (int round = 0; round < 20; ++round) {
    const std::string path = Park("race.t-end-requested", R"({"round":1})");
    std::vector<pid_t> children;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    for (int i = 0; i < 4; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        char go;
        // The read below ends when no write end is open in any process. A child that kept its
        // inherited copy would hold back itself and the others.
        close(pipe_fds[1]);
        (void)read(pipe_fds[0], &go, 1);
        // The exit status carries the result to the parent, 1 for a won claim. The child's own
        // process id serves as its claim token.
        _exit(Request::TryClaimAt(path, std::to_string(getpid())) ? 1 : 0);
      }
      children.push_back(child);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);  // every child starts at once
    int winners = 0;
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      // A child that died from a signal adds nothing, so a crash cannot pass for a win.
      winners += WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    }
    EXPECT_EQ(winners, 1);
    // Removes the winner's claimed file so that the next round starts with an empty directory.
    for (const auto& entry : fs::directory_iterator(watchers_.directory)) fs::remove(entry.path());
  }
}

TEST(HandedSessionEndSpoolableTest, BodiesAlwaysNameTheSessionAndTheEnd) {
  // Bodies are compared as text, so member order counts: present members keep their place and
  // missing ones are appended. The session id is replaced by the given one, while an existing
  // event name such as "Stop" stays. Null becomes an empty string, the contents of a non-object
  // are dropped, and text that is not JSON also gets the reason "other".
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"reason":"exit","cwd":"/w","transcript_path":null})",
       R"({"reason":"exit","cwd":"/w","transcript_path":"","session_id":"s","hook_event_name":"SessionEnd"})"},
      {R"({"session_id":"other","hook_event_name":"Stop"})",
       R"({"session_id":"s","hook_event_name":"Stop","transcript_path":"","cwd":""})"},
      {"[1,2]", R"({"session_id":"s","transcript_path":"","cwd":"","hook_event_name":"SessionEnd"})"},
      {"not json",
       R"({"reason":"other","session_id":"s","transcript_path":"","cwd":"","hook_event_name":"SessionEnd"})"},
  };
  for (const auto& [payload, body] : cases) EXPECT_EQ(HandedSessionEndSweep::Spoolable(payload, "s"), body) << payload;
}

// The sweep moves requests older than 300 s into the hook spool and leaves
// fresh ones, other servers' ones and those not yet due.
TEST_F(HandedSessionEndTest, TheSweepSpoolsOldRequests) {
  Park("old.t-end-requested", R"({"reason":"exit","drav_handoff":{"vendor":"codex"}})", 600s);
  const std::string fresh = Park("fresh.t-end-requested", R"({"reason":"exit"})", 10s);
  const std::string foreign = Park("foreign.t-end-requested", R"({"drav_handoff":{"server":"https://other"}})", 600s);
  const std::string waiting = Park(
      "wait.t-end-requested",
      R"({"drav_handoff":{"attempts":1,"not_before":)" + std::to_string(Request::TicksOf(now_ + 60s)) + "}}", 600s);
  Park("gone.t-end-requested", R"({"reason":"exit"})", 600s);
  // The mark must be made under the config root that Sweep passes, or the session would not be
  // seen as disabled.
  ASSERT_TRUE(DisabledSessions::Mark("gone", ConfigRoot((root_ / "config").string())));
  Park("resumed.t-end-requested", R"({"reason":"exit"})", 600s);
  // This marker is newer than the 600 s old end request of the same session. The request is
  // dropped without being spooled, and the marker itself stays.
  Park("resumed.muse-resumed", "", 100s);

  // Three requests leave the directory, but only "old" is spooled and counted; "gone" and
  // "resumed" are dropped.
  EXPECT_EQ(Sweep(), 1);
  const std::vector<HookSpoolEntry> spooled = Spooled("old");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].route, "session-end/codex");
  EXPECT_EQ(spooled[0].body,
            R"({"reason":"exit","session_id":"old","transcript_path":"","cwd":"","hook_event_name":"SessionEnd"})");
  EXPECT_TRUE(Spooled("gone").empty());
  EXPECT_TRUE(Spooled("resumed").empty());
  EXPECT_EQ(Files(), (std::vector<std::string>{"foreign.t-end-requested", "fresh.t-end-requested",
                                               "resumed.muse-resumed", "wait.t-end-requested"}));
  EXPECT_EQ(Request::HandedAtOf(fresh), now_ - 10s);
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(waiting));
  // With the clock unchanged, the remaining requests are still foreign, fresh or not yet due, so a
  // second sweep spools nothing.
  EXPECT_EQ(Sweep(), 0);
}

}  // namespace
}  // namespace drav

/*
 * Checks how a chat log of one JSON record per line is replayed into a VsCodeChatSession, and how
 * a cache keeps that session in step with its file. Kind 0 gives the whole state, kind 1 sets a
 * value at a path, kind 2 appends to an array and kind 3 deletes. Replay works on text and a
 * session id, Read takes a path and refuses a file over the size limit, and VsCodeChatSessionCache
 * holds the last session for repeated calls. What can't be used is named in skipped instead of
 * failing the replay, and the tests compare those texts and their order exactly.
 */
#include "core/harness/copilot/vscode_chat_session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::TempDir;
using testing_support::WriteText;

// ThreeRequests and some of the logs below spell this id out again, so a change here has to be
// made there too; otherwise Replay takes them for another session's log.
constexpr std::string_view kChatLogSession = "ab12cd34-0000-4000-8000-00000000abcd";

// The state is pasted in as raw JSON, and the closing newline lets a test append the next record
// directly.
std::string SnapshotLine(std::string_view state) { return R"({"kind":0,"v":)" + std::string(state) + "}\n"; }
std::string ThreeRequests() {
  return SnapshotLine(R"({"sessionId":"ab12cd34-0000-4000-8000-00000000abcd","requests":[)"
                      R"({"requestId":"r0"},{"requestId":"r1"},{"requestId":"r2"}]})");
}

std::vector<std::string> RequestIds(const VsCodeChatSession& session) {
  std::vector<std::string> ids;
  for (const auto& request : session.requests) ids.push_back(request.request_id);
  return ids;
}

TEST(VsCodeChatSessionLogTest, ReplaysUpdatesAndNamesWhatItLeftOut) {
  struct Case {
    std::string name;
    std::string text;
    // No value and an empty list differ: the first means there is no session at all, the second a
    // session without requests, as when a log holds only a broken line.
    std::optional<std::vector<std::string>> ids;  // none: Replay gives none
    std::vector<std::string> skipped;
  };
  // A last line without a newline still counts if it is whole JSON. In kind 2, "i" cuts the array
  // before appending: 0 drops all three requests, while 5 is beyond the length of 3 and drops
  // none. A delete puts null in the slot, so r2 stays at index 2 and later paths still point at
  // the right request. A set at index 3 of a three-element array appends, but index 4 would leave
  // a gap and is refused.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt, {}},
      {"blank lines", "\n  \r\n\t\n", std::nullopt, {}},
      {"a torn first line", R"({"kind":0,"v":{"requ)", std::nullopt, {}},
      {"the torn line ended", "{\"kind\":0,\"v\":{\"requ\n", std::vector<std::string>{},
       {"line 1 is not JSON", "the log has no snapshot"}},
      {"cut to 0 then one appended", ThreeRequests() + R"({"kind":2,"k":["requests"],"i":0,"v":[{"requestId":"a"}]})",
       std::vector<std::string>{"a"}, {}},
      {"a longer cut only appends", ThreeRequests() + R"({"kind":2,"k":["requests"],"i":5,"v":[{"requestId":"a"}]})",
       std::vector<std::string>{"r0", "r1", "r2", "a"}, {}},
      {"append creates the array", SnapshotLine("{}") + R"({"kind":2,"k":["requests"],"v":[{"requestId":"n"}]})",
       std::vector<std::string>{"n"}, {}},
      {"a delete leaves null in place", ThreeRequests() + R"({"kind":3,"k":["requests",1]})" + "\n",
       std::vector<std::string>{"r0", "r2"}, {"requests[1] is not an object"}},
      {"set at the length appends", ThreeRequests() + R"({"kind":1,"k":["requests",3],"v":{"requestId":"r3"}})",
       std::vector<std::string>{"r0", "r1", "r2", "r3"}, {}},
      {"set past the length does not fit", ThreeRequests() + R"({"kind":1,"k":["requests",4],"v":{"requestId":"x"}})",
       std::vector<std::string>{"r0", "r1", "r2"}, {"line 2 (kind 1) does not fit the snapshot"}},
      {"set of the whole state", ThreeRequests() + R"({"kind":1,"k":[],"v":{"requests":[{"requestId":"w"}]}})" +
                                     "\n" + R"({"kind":1,"k":[],"v":[1]})",
       std::vector<std::string>{"w"}, {"line 3 (kind 1) does not fit the snapshot"}},
      {"bad lines, one by one",
       R"({"kind":1,"k":["a"],"v":1})" "\n" "[1]\n" R"({"kind":1.0})" "\n" R"({"kind":0,"v":[]})" "\n" +
           ThreeRequests() + R"({"kind":7})" "\n" "not json\n" R"({"kind":1,"k":["requests",-1],"v":1})" "\n" +
           R"({"kind":1,"k":["requests",2147483647],"v":1})" "\n" R"({"kind":1,"k":["requests"]})" "\n" +
           R"({"kind":2,"k":["requests"],"v":null})" "\n" R"({"kind":3,"k":[]})" "\n" R"({"kind":2,"k":[]})" "\n" +
           R"({"kind":3,"k":["requests",9]})" "\n" R"({"kind":3,"k":["nothing","deeper"]})" "\n",
       std::vector<std::string>{"r0", "r1", "r2"},
       {"line 1 comes before any snapshot", "line 2 has no kind", "line 3 has no kind",
        "line 4 is a snapshot that is not an object", "line 6 has unknown kind 7", "line 7 is not JSON",
        "line 8 (kind 1) does not fit the snapshot", "line 9 (kind 1) does not fit the snapshot",
        "line 10 (kind 1) does not fit the snapshot", "line 11 (kind 2) does not fit the snapshot",
        "line 12 (kind 3) does not fit the snapshot", "line 13 (kind 2) does not fit the snapshot",
        "line 15 (kind 3) does not fit the snapshot"}},
      {"another session's log", SnapshotLine(R"({"sessionId":"other","customTitle":"T","requests":[{"requestId":"r"}]})"),
       std::vector<std::string>{}, {"the log is session other's"}},
      {"bad top-level members", SnapshotLine(R"({"sessionId":7,"customTitle":3,"requests":{}})"),
       std::vector<std::string>{}, {"sessionId is not a string", "customTitle is not a string", "requests is not an array"}},
  };
  for (const Case& c : cases) {
    const std::optional<VsCodeChatSession> session = VsCodeChatSessionLog::Replay(c.text, kChatLogSession);
    // This has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(session.has_value(), c.ids.has_value()) << c.name;
    if (!session) continue;
    EXPECT_EQ(RequestIds(*session), *c.ids) << c.name;
    EXPECT_EQ(session->skipped, c.skipped) << c.name;
  }
}

TEST(VsCodeChatSessionLogTest, ReadsEachRequestsFieldsByKind) {
  // Each request tries one kind of input. "full" has all fields in order. "auto" has an empty
  // resolvedModel, so the model comes from its response, where the empty id at the end doesn't
  // displace "claude-x". "bad" has wrong types, including 12.0 and 1e3, which are numbers but not
  // written as integers. "huge" has 9223372036854775808, one more than a signed 64-bit integer
  // holds. The session id is in capitals and still matches kChatLogSession.
  const std::string state =
      R"({"sessionId":"AB12CD34-0000-4000-8000-00000000ABCD","customTitle":"  Fix the build \n","requests":[)"
      R"({"requestId":"full","modelState":{"value":1},"completionTokens":42,"copilotCredits":0.25,)"
      R"("timestamp":1767000000000,"message":{"text":"make it pass"},"result":{"metadata":{"resolvedModel":"gpt-5"}}},)"
      R"({"requestId":"auto","modelState":{"value":2},"copilotCredits":0,"result":{"metadata":{"resolvedModel":""}},)"
      R"("response":[{"kind":"autoModeResolution","resolved":{"id":"claude-x"}},{"kind":"text"},)"
      R"({"kind":"autoModeResolution","resolved":{"id":""}}]},)"
      R"({"requestId":"bad","modelState":{"value":"1"},"completionTokens":12.0,"copilotCredits":-1,)"
      R"("timestamp":1e3,"message":{"text":5}},)"
      R"({"requestId":"huge","completionTokens":9223372036854775808,"timestamp":-5,"message":"ignored"},)"
      R"({"requestId":""},7]})";
  const std::optional<VsCodeChatSession> session = VsCodeChatSessionLog::Replay(SnapshotLine(state), kChatLogSession);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->custom_title, "Fix the build");
  // Four of the six elements remain: the one with an empty requestId and the bare 7 are left out.
  ASSERT_EQ(session->requests.size(), 4u);
  EXPECT_EQ(session->requests[0],
            (VsCodeChatRequest{"full", true, 42, 0.25, 1767000000000, "make it pass", "gpt-5"}));
  // Credits of 0 are kept as a value, unlike the absent token count, which is nullopt.
  EXPECT_EQ(session->requests[1], (VsCodeChatRequest{"auto", false, std::nullopt, 0.0, std::nullopt, std::nullopt,
                                                     "claude-x"}));
  // A field that can't be read is dropped by itself; the request stays, with the rest at their
  // defaults.
  EXPECT_EQ(session->requests[2], (VsCodeChatRequest{.request_id = "bad"}));
  EXPECT_EQ(session->requests[3], (VsCodeChatRequest{.request_id = "huge"}));
  // The indexes are positions in the log's array, not in session->requests. The plain string given
  // as message in "huge" is passed over without an entry.
  EXPECT_EQ(session->skipped, (std::vector<std::string>{
                                  "requests[1].result.metadata.resolvedModel is not a string",
                                  "requests[2].modelState has no numeric value",
                                  "requests[2].completionTokens is not a count",
                                  "requests[2].copilotCredits is not a non-negative number",
                                  "requests[2].timestamp is not a time",
                                  "requests[2].message.text is not a string",
                                  "requests[3].completionTokens is not a count",
                                  "requests[3].timestamp is not a time",
                                  "requests[4] has no requestId",
                                  "requests[5] is not an object",
                              }));
  // An absent value prints as nothing after the equals sign, which keeps it apart from credits of
  // 0.
  EXPECT_EQ(session->requests[1].ToString(),
            "VsCodeChatRequest { RequestId = auto, Complete = False, CompletionTokens = , CopilotCredits = 0, "
            "SentAtMs = , Text = , Model = claude-x }");
}

// The replay keeps only the text it reads: whatever an update puts where it
// reads is read, and what lies below a text it does not read still does not
// fit an update.
TEST(VsCodeChatSessionLogTest, ReadsWhatUpdatesPutWhereItLooks) {
  std::string log =
      SnapshotLine(R"({"sessionId":"ab12cd34-0000-4000-8000-00000000abcd","customTitle":"First","requests":[)"
                   R"({"requestId":"r0","response":[{"kind":"markdownContent","value":"long text"}]}]})");
  for (std::string_view update : {
           R"({"kind":1,"k":["customTitle"],"v":"Later"})",
           R"({"kind":1,"k":["requests",0,"message"],"v":{"text":"asked","parts":["unread"]}})",
           R"({"kind":1,"k":["requests",0,"result"],"v":{"metadata":{"resolvedModel":"m0","other":"unread"}}})",
           R"({"kind":2,"k":["requests"],"v":[{"requestId":"r1","response":[)"
           R"({"kind":"autoModeResolution","resolved":{"id":"m1"}}]}]})",
           R"({"kind":2,"k":["requests",1,"response"],"v":[{"kind":"autoModeResolution","resolved":{"id":"m2"}}]})",
           R"({"kind":1,"k":["requests",2],"v":{"requestId":"r2"}})",
           R"({"kind":1,"k":["requests",2,"response"],"v":[{"kind":"autoModeResolution","resolved":{"id":"old"}}]})",
           R"({"kind":1,"k":["requests",2,"response",0,"resolved","id"],"v":"m3"})",
           R"({"kind":1,"k":["requests",0,"response",0,"value","x"],"v":1})",
           R"({"kind":2,"k":["requests",0,"response",0,"value"],"v":[1]})",
           R"({"kind":3,"k":["requests",0,"response",0,"value","x"]})",
       }) {
    log += std::string(update) + "\n";
  }
  const std::optional<VsCodeChatSession> session = VsCodeChatSessionLog::Replay(log, kChatLogSession);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->custom_title, "Later");
  EXPECT_EQ(session->requests, (std::vector<VsCodeChatRequest>{{.request_id = "r0", .text = "asked", .model = "m0"},
                                                               {.request_id = "r1", .model = "m2"},
                                                               {.request_id = "r2", .model = "m3"}}));
  EXPECT_EQ(session->skipped, (std::vector<std::string>{"line 10 (kind 1) does not fit the snapshot",
                                                        "line 11 (kind 2) does not fit the snapshot",
                                                        "line 12 (kind 3) does not fit the snapshot"}));
  // The snapshot has the right id and only the update changes it, so the id has to be checked on
  // the final state, not on the first line.
  for (const std::string& update : {std::string(R"({"kind":1,"k":["sessionId"],"v":"other"})"),
                                    std::string(R"({"kind":1,"k":[],"v":{"sessionId":"other"}})")}) {
    EXPECT_EQ(VsCodeChatSessionLog::Replay(ThreeRequests() + update, kChatLogSession)->skipped,
              std::vector<std::string>{"the log is session other's"})
        << update;
  }
}

TEST(VsCodeChatSessionLogTest, NestsFarDeeperThanRecords) {
  // The line's object, the state, the requests array and the request add 4 levels, so 4004 are
  // accepted here.
  const std::string deep = std::string(4000, '[') + std::string(4000, ']');
  const std::string text = SnapshotLine(R"({"requests":[{"requestId":"r","deep":)" + deep + "}]}");
  const std::optional<VsCodeChatSession> session = VsCodeChatSessionLog::Replay(text, kChatLogSession);
  ASSERT_TRUE(session);
  EXPECT_EQ(RequestIds(*session), std::vector<std::string>{"r"});
  const std::string too_deep = std::string(4100, '[') + std::string(4100, ']');
  // At 4101 levels the first line is refused like broken JSON. The second snapshot shows that the
  // replay goes on after it, and keeps "the log has no snapshot" out of the list.
  EXPECT_EQ(VsCodeChatSessionLog::Replay(SnapshotLine(too_deep) + SnapshotLine("{}"), kChatLogSession)->skipped,
            std::vector<std::string>{"line 1 is not JSON"});
}

TEST(VsCodeChatSessionLogTest, TheCacheReadsAgainOnlyWhenTheFileChanged) {
  TempDir dir;
  const std::string path = dir / "chat.jsonl";
  // Over the size limit: the file is not read (a sparse file of that size).
  WriteText(path, "");
  ASSERT_EQ(::truncate(path.c_str(), VsCodeChatSessionLog::kMaxLogBytes + 1), 0);
  // The limit is written out in the text, so changing kMaxLogBytes means changing both numbers
  // here.
  EXPECT_EQ(VsCodeChatSessionLog::Read(path, kChatLogSession)->skipped,
            std::vector<std::string>{"the log is 268435457 bytes, over the 268435456-byte limit"});

  WriteText(path, ThreeRequests() + "[1]\n");
  VsCodeChatSessionCache cache(path, std::string(kChatLogSession));
  ASSERT_TRUE(cache.Current());
  EXPECT_EQ(RequestIds(*cache.Current()), (std::vector<std::string>{"r0", "r1", "r2"}));
  // The warning gives the number of parts left out and only the first of them. Taking it clears
  // it, so the next call has nothing.
  EXPECT_EQ(cache.TakeWarning(), "VS Code chat log " + path +
                                     ": left out 1 part(s) of an unexpected shape, first: line 2 has no kind");
  EXPECT_EQ(cache.TakeWarning(), std::nullopt);

  // Gone: the last view stays. Back with another length: read again, and
  // the warning is not given twice.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(RequestIds(*cache.Current()), (std::vector<std::string>{"r0", "r1", "r2"}));
  // The new text has a bad line of its own, so the missing warning below comes from the earlier
  // one having been given, not from a log without faults.
  WriteText(path, SnapshotLine(R"({"requests":[{"requestId":"new"}]})") + "[2]\n");
  EXPECT_EQ(RequestIds(*cache.Current()), std::vector<std::string>{"new"});
  EXPECT_EQ(cache.TakeWarning(), std::nullopt);

  // Same length, another write time: read again.
  WriteText(path, SnapshotLine(R"({"requests":[{"requestId":"NEW"}]})") + "[2]\n");
  // "NEW" is as long as "new", so only the write time can show the change. UTIME_OMIT leaves the
  // access time alone, and the write time is set to a fixed moment in the past: looking only for a
  // newer file would miss it.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(RequestIds(*cache.Current()), std::vector<std::string>{"NEW"});
}

}  // namespace
}  // namespace drav

// A fake app-server child's notification stream read by the connection,
// mapped into envelopes and queued in the forward buffer, as the hosted
// runtime wires them.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json/element_access.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"
#include "daemon/vendors/codex/codex_forward_buffer.h"
#include "daemon/vendors/codex/codex_notification_mapper.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/codex_server_request_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::WaitFor;

// The notifications, item types and members that the stand-in child may
// send: the protocol as the fixture records it, which scripts/codex-job holds
// against the real CLI's schema. A scenario that strays from it would test
// the mapping against a protocol Codex does not speak.
class RecordedProtocol {
 public:
  // Fills the table that Strays looks things up in. If the fixture cannot be parsed, the
  // expectation fails and the table stays empty, so that every method then counts as a stray.
  RecordedProtocol() {
    const std::string text =
        testing_support::ReadText(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/codex/app_server_protocol.json");
    auto root = json::ParseObject(text);
    EXPECT_TRUE(root.has_value());
    if (!root) return;
    for (const char* group : {"notifications", "items", "records"}) {
      const json::JsonElement* table = root->Find(group);
      // A group that is absent or is no object is passed over without a failure here. Its names
      // then show up as strays when a line uses them.
      const std::optional<json::JsonObject> entries = table ? json::ObjectOf(*table) : std::nullopt;
      if (!entries) continue;
      for (const auto& [name, members] : *entries) {
        // The key joins group and name, as in "items commandExecution", so that one map serves
        // three groups that may share names. Indexing creates the entry even when the member list
        // is empty, and so Has tells a known name without members from an unknown one.
        std::set<std::string>& held = members_[std::string(group) + " " + name];
        for (const json::JsonElement& member : json::ArrayOf(members).value_or(std::vector<json::JsonElement>{})) {
          held.insert(json::StringOf(member).value_or(""));
        }
      }
    }
  }

  // What `line` uses that the protocol does not have, as "where member".
  std::vector<std::string> Strays(std::string_view line) const {
    // An unparseable line or an unknown method ends the check at once, with that as its single
    // finding. Past that point findings pile up, so one line can report several.
    std::vector<std::string> strays;
    auto frame = json::ParseObject(line);
    if (!frame) return {"unparseable"};
    // StringMemberOf wants an element where Find wanted an object, so the line is parsed a second
    // time. The parse above has succeeded by then, which is what allows the dereference.
    const std::string method = json::StringMemberOf(*json::ParseElement(line), "method").value_or("");
    const json::JsonElement* params = frame->Find("params");
    if (!Has("notifications " + method)) return {"method " + method};
    // A known method without params has no members that could stray.
    if (params == nullptr) return strays;
    Check("notifications " + method, *params, strays);
    // Check looks at the names of one object and does not go down into it. Each nested object the
    // protocol describes therefore needs its own call with its own table, here the one picked by
    // the item's type.
    if (auto item = json::MemberOf(*params, "item")) {
      const std::string type = json::StringMemberOf(*item, "type").value_or("");
      if (!Has("items " + type)) {
        strays.push_back("item type " + type);
      } else {
        Check("items " + type, *item, strays);
        if (auto changes = json::MemberOf(*item, "changes")) CheckChanges(*changes, strays);
      }
    }
    // Changes may also lie directly in the params and not inside an item, so both places are
    // looked at.
    if (auto changes = json::MemberOf(*params, "changes")) CheckChanges(*changes, strays);
    if (auto usage = json::MemberOf(*params, "tokenUsage")) {
      // The usage has two levels: the wrapper that holds "total", and the counts inside it. A
      // count with an unknown name is reported under "records TokenUsageBreakdown".
      Check("records ThreadTokenUsage", *usage, strays);
      if (auto total = json::MemberOf(*usage, "total")) Check("records TokenUsageBreakdown", *total, strays);
    }
    if (auto plan = json::MemberOf(*params, "plan")) {
      for (const json::JsonElement& step : json::ArrayOf(*plan).value_or(std::vector<json::JsonElement>{})) {
        Check("records TurnPlanStep", step, strays);
      }
    }
    return strays;
  }

 private:
  bool Has(const std::string& table) const { return members_.contains(table); }

  // Adds an entry for each member of `object` that `table` does not list. It compares names alone:
  // a missing member or a value of another type passes, unless the object itself is no object. So
  // a "kind" written as the string "update" gives "records PatchChangeKind is not an object".
  void Check(const std::string& table, const json::JsonElement& object, std::vector<std::string>& strays) const {
    // Has guards the notifications and items tables, but not the records ones. If a records table
    // is absent, `held` is the end iterator and every member of the object becomes a stray.
    const auto held = members_.find(table);
    const std::optional<json::JsonObject> members = json::ObjectOf(object);
    if (!members) {
      strays.push_back(table + " is not an object");
      return;
    }
    for (const auto& [name, value] : *members) {
      if (held == members_.end() || !held->second.contains(name)) strays.push_back(table + " " + name);
    }
  }

  // Shared by the two places where changes occur. A value that is no array is walked as an empty
  // list, so it adds nothing here.
  void CheckChanges(const json::JsonElement& changes, std::vector<std::string>& strays) const {
    for (const json::JsonElement& change : json::ArrayOf(changes).value_or(std::vector<json::JsonElement>{})) {
      Check("records FileUpdateChange", change, strays);
      if (auto kind = json::MemberOf(change, "kind")) Check("records PatchChangeKind", *kind, strays);
    }
  }

  // Member names by "group name", filled once by the constructor and only read afterwards.
  std::map<std::string, std::set<std::string>> members_;
};

// Gives the mapper a fixed model name, which the expected token_usage lines end with.
class NamedModel final : public ICodexModelSource {
 public:
  std::optional<std::string> CurrentModel() const override { return "gpt-5-codex"; }
};

// Counts how often the buffer reports a stall. The length of the stall is ignored.
class StallCount final : public ICodexForwardStallObserver {
 public:
  void OnForwardBufferStalled(std::chrono::nanoseconds) override { ++stalls; }
  int stalls = 0;
};

// Joins mapper and buffer the way the runtime does: one notification in, any number of envelopes
// out, in order. It holds references, so both must outlive it; the fixture sees to that by
// declaring them first.
class MapIntoBuffer final : public ICodexNotificationSubscriber {
 public:
  MapIntoBuffer(CodexNotificationMapper& mapper, CodexForwardBuffer& buffer) : mapper_(mapper), buffer_(buffer) {}
  asio::awaitable<void> OnNotificationAsync(AcpNotification notification, CancelToken) override {
    // Counted before mapping and emitting, so the count includes a notification whose envelope is
    // still waiting for room. The full-buffer test relies on this when it expects 3 with a
    // capacity of 2.
    ++notifications;
    for (AcpEventEnvelope& envelope : mapper_.Map(std::move(notification))) {
      // Awaiting here is what passes the pressure back: while the buffer has no room, this handler
      // does not finish, and the connection reads no further line.
      co_await buffer_.EmitAsync(std::move(envelope));
    }
  }
  int notifications = 0;

 private:
  CodexNotificationMapper& mapper_;
  CodexForwardBuffer& buffer_;
};

class CodexAppServerEventsTest : public ::testing::Test {
 protected:
  // Ends things in the order connection, child, read loop. The pointers are checked because a test
  // may not have called Start, or Start may have failed before setting them.
  void TearDown() override {
    if (connection_) connection_->Dispose();
    if (child_) {
      // The child comes in as a parameter and not as a capture, because a coroutine frame keeps
      // its parameters while captures live in the lambda object. It returns a value so that
      // AwaitInTest has a result to hand back.
      auto disposed = [](ManagedChildProcess& child) -> asio::awaitable<bool> {
        co_await child.DisposeAsync();
        co_return true;
      };
      testing_support::AwaitInTest(io_, disposed(*child_));
    }
    // The read loop writes loop_done_ through `this`, so it is driven to its end while the fixture
    // still exists. Without a connection no loop was spawned, and the condition holds at once.
    WaitFor([&] { return loop_done_ || !connection_; }, &io_);
  }

  // Each notification is sent as compact JSON or, with `raw`, as it stands.
  void Start(const std::vector<std::string>& notifications, size_t capacity, bool raw = false) {
    // Builds a JSON array with one step for each notification: two of them, A and B, become
    // [{"send":A},{"send":B}]. A size above 1 means that something already follows the opening
    // bracket, so a comma is due.
    std::string scenario = "[";
    for (const std::string& notification : notifications) {
      // A raw line is written as a JSON string, so that its white space, escapes and repeated
      // members reach the child unchanged. Otherwise the notification is embedded as an object and
      // has to be valid JSON itself.
      scenario += (scenario.size() > 1 ? "," : "") + std::string(raw ? R"({"raw":)" : R"({"send":)") +
                  (raw ? json::Write(notification).value() : notification) + "}";
    }
    scenario += "]";
    testing_support::WriteText(dir_ / "scenario.json", scenario);
    SpawnRequest request{testing_support::PythonInterpreter(),
                         {std::string(DRAV_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py",
                          dir_ / "scenario.json", dir_ / "stdin.log"},
                         ChildEnvironment({}),
                         ""};
    auto child = ManagedChildProcess::Start(io_.get_executor(), request, SystemClock(), [](std::string_view) {});
    // ASSERT_TRUE returns from this function, which therefore has to be void. On failure child_
    // and connection_ stay null, and TearDown allows for that.
    ASSERT_TRUE(child.has_value()) << child.error().message;
    child_ = std::move(*child);
    // The stall timeout runs on the manual clock, so a full buffer waits until a test advances it,
    // however slow the machine is. The child itself was started with the system clock.
    buffer_ = std::make_unique<CodexForwardBuffer>(io_.get_executor(), capacity, CodexForwardBuffer::kStallTimeout,
                                                   clock_, owner_.Token(), stalls_, nullptr, Logger("test.codex"));
    subscriber_ = std::make_unique<MapIntoBuffer>(mapper_, *buffer_);
    connection_ = std::make_unique<CodexAppServerConnection>(child_, Logger("test.codex"), false,
                                                             testing_support::DeclinedCodexRequests());
    // Subscribed before the loop is spawned, so that the first notification already has a
    // listener.
    connection_->Subscribe(*subscriber_);
    // Spawning only queues the loop. It runs when a wait drives io_, which leaves a test time to
    // add a subscriber after Start returns. Asio keeps the lambda, and with it `this`, for as long
    // as the coroutine runs.
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          co_await connection_->RunAsync();
          loop_done_ = true;
        },
        testing_support::FailTestOnException{"read loop"});
  }

  // Empties the buffer and shows each envelope as one line, with "~" after the kind for an
  // ephemeral one: a partial text "He" becomes "assistant_text~ He". TryRead does not wait, so
  // callers first wait until everything they expect has been queued.
  std::vector<std::string> Drain() {
    std::vector<std::string> shown;
    while (auto e = buffer_->Reader().TryRead()) {
      std::string line = e->kind + (e->ephemeral ? "~" : "");
      if (e->text) line += " " + *e->text;
      if (e->tool_name) line += " " + *e->tool_name;
      if (e->tool_input_json) line += " " + *e->tool_input_json;
      if (e->tool_result) line += " result=" + *e->tool_result + (e->tool_is_error ? " error" : "");
      // The counts are taken to come together, so the first one decides for all five. They are
      // shown as input/cached/cache write/output/reasoning, followed by the model or "-".
      if (e->usage_input_tokens) {
        line += " " + std::to_string(*e->usage_input_tokens) + "/" + std::to_string(*e->usage_cached_input_tokens) +
                "/" + std::to_string(*e->usage_cache_write_input_tokens) + "/" +
                std::to_string(*e->usage_output_tokens) + "/" + std::to_string(*e->usage_reasoning_tokens) + " " +
                e->model.value_or("-");
      }
      shown.push_back(line);
    }
    return shown;
  }

  testing_support::TempDir dir_;
  // Declared before the loop: coroutine frames the loop still holds when it
  // goes refer to them.
  testing_support::ManualClock clock_;
  // Its token ties the buffer to an owner's life. No test here cancels it, so an emission ends by
  // finding room or by the stall timeout.
  CancelSource owner_;
  StallCount stalls_;
  NamedModel model_;
  // Built from model_, which must therefore be declared above it. It keeps state between
  // notifications: partial texts grow across calls, and usage is counted against the previous
  // total.
  CodexNotificationMapper mapper_{model_, Logger("test.codex")};
  asio::io_context io_;
  // This and the members below work on io_, so they are declared after it and destroyed before it.
  // The subscriber refers to the buffer, and so the buffer comes first.
  std::unique_ptr<CodexForwardBuffer> buffer_;
  std::unique_ptr<MapIntoBuffer> subscriber_;
  std::shared_ptr<ManagedChildProcess> child_;
  std::unique_ptr<CodexAppServerConnection> connection_;
  bool loop_done_ = false;
};

// One turn as Codex streams it: a message in three deltas, a wrapped command
// that fails, a declined file change and two usage totals.
const std::vector<std::string> kTurnScenario = {
    R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})",
    R"({"method":"item/agentMessage/delta","params":{"itemId":"A","delta":"He"}})",
    R"({"method":"item/agentMessage/delta","params":{"itemId":"A","delta":"ll"}})",
    R"({"method":"item/agentMessage/delta","params":{"itemId":"A","delta":"o"}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"A","text":"Hello!"}}})",
    R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"C","command":"/bin/bash -lc 'make test'","cwd":"/w"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"C","aggregatedOutput":"FAIL","exitCode":2,"status":"completed"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"fileChange","id":"F","status":"declined","changes":[{"path":"a.c","kind":{"type":"update","move_path":null},"diff":"-x"}]}}})",
    R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":100,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":50,"reasoningOutputTokens":0,"totalTokens":150}}}})",
    R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":130,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":80,"reasoningOutputTokens":10,"totalTokens":220}}}})",
    R"({"method":"turn/completed","params":{"turn":{"id":"t1"}}})",
};

TEST_F(CodexAppServerEventsTest, AScenarioStreamGivesTheSessionsEnvelopes) {
  Start(kTurnScenario, CodexForwardBuffer::kCapacity);
  // The eleventh notification, turn/completed, gives no envelope. Once it is counted, the ten
  // envelopes of the lines before it are all in the buffer.
  ASSERT_TRUE(WaitFor([&] { return subscriber_->notifications == 11; }, &io_));
  // Partial texts are cumulative, and the completed item's own text replaces them, hence "Hello!"
  // after "Hello". The shell wrapper is taken off the command, and exit code 2 makes the result an
  // error although the status is "completed". The file change had no item/started, so its
  // completion gives both the call and the result. Usage is the growth since the last total:
  // 130-100=30 input, 80-50=30 output, 10-0=10 reasoning.
  EXPECT_EQ(Drain(), (std::vector<std::string>{
                         "assistant_text~ He",
                         "assistant_text~ Hell",
                         "assistant_text~ Hello",
                         "assistant_text Hello!",
                         R"(tool_call shell {"command":"make test","cwd":"/w"})",
                         "tool_result result=FAIL error",
                         R"(tool_call apply_patch {"changes":[{"path":"a.c","kind":null,"diff":"-x"}]})",
                         "tool_result result=declined error",
                         "token_usage 100/0/0/50/0 gpt-5-codex",
                         "token_usage 30/0/0/30/10 gpt-5-codex",
                     }));
  EXPECT_EQ(stalls_.stalls, 0);
}

// Four completed messages, then a delta: more than a queue of two holds.
std::vector<std::string> FloodScenario() {
  // Messages m1 to m4 carry the texts t1 to t4, so the expected lines show which of them got into
  // the queue.
  std::vector<std::string> lines;
  for (int n = 1; n <= 4; ++n) {
    lines.push_back(R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m)" +
                    std::to_string(n) + R"(","text":"t)" + std::to_string(n) + R"("}}})");
  }
  lines.push_back(R"({"method":"item/agentMessage/delta","params":{"itemId":"m5","delta":"x"}})");
  return lines;
}

TEST(CodexStandInProtocolTest, TheScenariosKeepToTheRecordedProtocol) {
  const RecordedProtocol protocol;
  std::vector<std::string> lines = kTurnScenario;
  // Both scenarios go through the check, so whoever adds a notification to either has to keep to
  // the fixture. The turn scenario is a shared constant and is copied; the flood is a temporary
  // and can be moved from.
  for (std::string& line : FloodScenario()) lines.push_back(std::move(line));
  for (const std::string& line : lines) EXPECT_EQ(protocol.Strays(line), std::vector<std::string>{}) << line;

  // What the check finds: a change kind written as a string (the real
  // protocol has an object), an item member, a method and a usage count that
  // Codex does not send.
  const struct {
    const char* line;
    // Each line strays in just one place. Comparing the whole list also proves that the other
    // names in the line are known, and that one mistake is not reported twice.
    std::vector<std::string> strays;
  } strays[] = {
      {R"({"method":"item/completed","params":{"item":{"type":"fileChange","id":"F","changes":[{"path":"a","kind":"update"}]}}})",
       {"records PatchChangeKind is not an object"}},
      {R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"C","commandLine":"ls"}}})",
       {"items commandExecution commandLine"}},
      {R"({"method":"item/agentMessage/textDelta","params":{"itemId":"A","delta":"x"}})",
       {"method item/agentMessage/textDelta"}},
      {R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":1,"cacheReadTokens":2}}}})",
       {"records TokenUsageBreakdown cacheReadTokens"}},
      {R"({"method":"item/completed","params":{"item":{"type":"toolSearch","id":"T"}}})", {"item type toolSearch"}},
  };
  for (const auto& c : strays) EXPECT_EQ(protocol.Strays(c.line), c.strays) << c.line;
}

// Hears each notification: the delta text the connection read out of it,
// and what a mapper that reads the delta out of the params makes of it.
class DeltaReadings final : public ICodexNotificationSubscriber {
 public:
  // It has a mapper of its own because mapping deltas builds up state. Through a shared mapper
  // each delta would be added to the text twice, once for each subscriber.
  explicit DeltaReadings(const ICodexModelSource& model) : mapper_(model, Logger("test.codex")) {}
  asio::awaitable<void> OnNotificationAsync(AcpNotification notification, CancelToken) override {
    texts.push_back(notification.params_text.value_or("<none>"));
    // This overload gets the method and the params alone, without the text read in advance. The
    // fixture's subscriber passes the whole notification, so the two results compare both ways of
    // reading.
    for (const AcpEventEnvelope& envelope : mapper_.Map(notification.method.value_or(""), notification.params)) {
      // Kept as JSON so that the comparison covers all the fields that are written, not just the
      // text.
      envelopes.push_back(json::Write(envelope).value());
    }
    co_return;
  }
  std::vector<std::string> texts;
  std::vector<std::string> envelopes;

 private:
  CodexNotificationMapper mapper_;
};

// Delta lines as a child may write them: escapes of every kind, white
// space, a long text, "params" before "method", a repeated member or
// "params", a delta that is no string. The connection reads each delta's
// text out with the line, and the envelopes are those of the params.
TEST_F(CodexAppServerEventsTest, DeltaTextsReadWithTheLineMapAsTheirParams) {
  std::string long_escaped;
  std::string long_text;
  while (long_text.size() < 5000) {
    long_escaped += R"(drwxr-xr-x  2 user \"user\" 4096 src/\u00e9\u2014/module_\n)";
    long_text += "drwxr-xr-x  2 user \"user\" 4096 src/\xC3\xA9\xE2\x80\x94/module_\n";
  }
  const std::vector<std::string> lines = {
      R"({"method":"item/agentMessage/delta","params":{"itemId":"A","delta":"one\n\"two\"\t\u00e9\ud83d\ude00 \/ \\ \u001f"}})",
      R"({ "method" : "item/commandExecution/outputDelta" , "params" : { "delta" : "x\u000a\u000Ay" , "itemId" : "C" } })",
      R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"C","delta":")" + long_escaped + R"("}})",
      R"({"params":{"itemId":"A","delta":"\n"},"method":"item/agentMessage/delta"})",
      R"({"method":"item/reasoning/textDelta","params":{"itemId":"R","delta":"first","delta":"second"}})",
      R"({"method":"item/plan/delta","params":{"itemId":"P","delta":"kept?","delta":7}})",
      R"({"method":"item/agentMessage/delta","params":{"itemId":"B","delta":"lost"},"params":{"itemId":"B","delta":"won"}})",
      R"({"method":"item/agentMessage/delta","params":{"itemId":"B","delta":"plain"}})",
  };
  // Sent raw because spacing, escapes, member order and repeated members are what is being tested,
  // and writing the JSON anew could change them.
  Start(lines, CodexForwardBuffer::kCapacity, true);
  DeltaReadings readings(model_);
  // Start has only queued the read loop, so this second subscriber still hears the stream from its
  // first line.
  connection_->Subscribe(readings);
  ASSERT_TRUE(WaitFor([&] { return readings.texts.size() == lines.size(); }, &io_));
  EXPECT_EQ(readings.texts, (std::vector<std::string>{"one\n\"two\"\t\xC3\xA9\xF0\x9F\x98\x80 / \\ \x1F", "x\n\ny",
                                                       long_text, "\n", "second", "<none>", "won", "plain"}));
  std::vector<std::string> mapped;
  while (auto envelope = buffer_->Reader().TryRead()) mapped.push_back(json::Write(*envelope).value());
  EXPECT_EQ(mapped, readings.envelopes);
  // Eight lines give seven envelopes. Without this count, two empty lists would pass the
  // comparison above.
  EXPECT_EQ(mapped.size(), 7u);
}

TEST_F(CodexAppServerEventsTest, AFullBufferHoldsTheReadLoopThenStallsOnce) {
  // With room for two, t1 and t2 fill the queue and t3 finds it full. The buffer is the sole user
  // of the manual clock in this fixture, so a single waiter on it means that an emission is
  // waiting.
  Start(FloodScenario(), 2);
  // The third envelope waits for room; the lines behind it stay unread.
  ASSERT_TRUE(WaitFor([&] { return clock_.WaiterCount() == 1; }, &io_));
  EXPECT_EQ(subscriber_->notifications, 3);
  // Nobody reads the queue, so the wait can only end by the timeout.
  clock_.Advance(CodexForwardBuffer::kStallTimeout);
  // The last two lines arrive without another advance of the clock: after the stall, emissions no
  // longer wait for room.
  ASSERT_TRUE(WaitFor([&] { return subscriber_->notifications == 5; }, &io_));
  EXPECT_EQ(stalls_.stalls, 1);
  // What was queued before the stall can still be read. t3, t4 and the delta are not in the queue.
  EXPECT_EQ(Drain(), (std::vector<std::string>{"assistant_text t1", "assistant_text t2"}));
}

}  // namespace
}  // namespace drav

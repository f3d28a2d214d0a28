// The daemon's table of permission prompts: first settlement wins whoever
// answers, withdrawals find the prompt a vendor's report is about, and
// subscribers see every item once in one order.

#include "daemon/permissions/permission_prompt_broker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/async/spawn.h"
#include "core/base/round_trip_time.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using SysClock = std::chrono::system_clock;

const SysClock::time_point kT0 = SysClock::time_point(std::chrono::hours(490000));

json::JsonElement BrokerJson(std::string_view text) { return json::ParseElement(text).value(); }

struct PromptSpec {
  std::string id;
  std::string vendor = "claude";
  std::string agent = "a1";
  std::string session = "s1";
  std::string tool = "Bash";
  std::optional<std::string> input;
  std::optional<std::string> tool_use_id;
  SysClock::time_point at = kT0;
};

PermissionPendingDto BrokerPrompt(const PromptSpec& spec) {
  PermissionPendingDto prompt;
  prompt.request_id = spec.id;
  prompt.agent_id = spec.agent;
  prompt.session_id = spec.session;
  prompt.vendor = spec.vendor;
  prompt.tool_name = spec.tool;
  if (spec.input) prompt.tool_input = BrokerJson(*spec.input);
  prompt.tool_use_id = spec.tool_use_id;
  prompt.requested_at = FormatRoundTripUtc(spec.at);
  return prompt;
}

// A vendor's tool-settled report.
struct ToolReport {
  std::string tool_use_id;
  std::optional<std::string> input;
  std::string tool = "Bash";
  std::optional<SysClock::time_point> sent_at;
};

// A broker on a loop of its own, with the calls the tests make.
class BrokerHarness {
 public:
  Completion<PermissionSettlement> Register(const PromptSpec& spec) {
    Result<Completion<PermissionSettlement>> registered = broker_.Register(BrokerPrompt(spec), std::nullopt);
    EXPECT_TRUE(registered) << spec.id;
    return registered ? *registered : Completion<PermissionSettlement>(io_.get_executor());
  }

  bool Report(const ToolReport& report) {
    std::optional<json::JsonElement> input;
    if (report.input) input = BrokerJson(*report.input);
    return broker_.TryWithdrawTool("a1", "s1", report.tool_use_id, std::nullopt, report.tool, input, report.sent_at);
  }

  bool Allow(const std::string& id, std::optional<std::string> updated_input = std::nullopt) {
    PermissionDecision allow{.behavior = "allow"};
    if (updated_input) allow.updated_input = BrokerJson(*updated_input);
    return broker_.TrySettle(id, allow, "allow", "app");
  }

  // Every item a subscriber's queue holds now, as "pending <id>[@server]"
  // or "<outcome>/<source> <id>".
  static std::vector<std::string> Drain(const PermissionSubscriber& subscriber) {
    std::vector<std::string> items;
    while (std::optional<PermissionStreamItem> item = subscriber.items->TryRead()) {
      if (const auto* pending = std::get_if<PermissionPendingDto>(&*item)) {
        items.push_back("pending " + pending->request_id +
                        (pending->server_request_id ? "@" + *pending->server_request_id : ""));
      } else {
        const auto& resolved = std::get<PermissionResolvedDto>(*item);
        items.push_back(resolved.outcome + "/" + resolved.source + " " + resolved.request_id);
      }
    }
    return items;
  }

  asio::io_context io_;
  PermissionPromptBroker broker_{io_.get_executor()};
};

class PermissionPromptBrokerTest : public ::testing::Test, public BrokerHarness {};

// The person (an approval interface), the server, the policy (only while
// nobody watches) and a withdrawal race for one prompt: whoever comes first
// decides, every later attempt is refused, and subscribers hear of one
// settlement. The waiter resumes on the loop, never inside the settle call.
TEST_F(PermissionPromptBrokerTest, TheFirstOfFourRacersDecides) {
  using Racer = std::function<bool(PermissionPromptBroker&)>;
  const std::vector<std::pair<std::string, Racer>> racers = {
      {"allow/app",
       [](PermissionPromptBroker& b) { return b.TrySettle("r", {.behavior = "allow"}, "allow", "app"); }},
      {"deny/server",
       [](PermissionPromptBroker& b) { return b.TrySettle("r", {.behavior = "deny"}, "deny", "server"); }},
      {"deny/policy",
       [](PermissionPromptBroker& b) {
         return b.TrySettleIfNoSubscriber("r", {.behavior = "deny"}, "deny", "policy");
       }},
      {"withdrawn/agent_gone",
       [](PermissionPromptBroker& b) {
         b.WithdrawForAgent("a1");
         return true;
       }},
  };
  for (size_t first = 0; first < racers.size(); ++first) {
    SCOPED_TRACE(racers[first].first);
    asio::io_context io;
    PermissionPromptBroker broker(io.get_executor());
    Completion<PermissionSettlement> done = broker.Register(BrokerPrompt({.id = "r"}), std::nullopt).value();
    std::optional<std::string> heard;  // written by the waiter
    Spawn(io.get_executor(), "waiter",
          [](Completion<PermissionSettlement> done, std::optional<std::string>& heard) -> asio::awaitable<void> {
            Result<PermissionSettlement> settled = co_await done.Wait();
            heard = settled->outcome + "/" + settled->source;
          }(done, heard));
    io.poll();
    EXPECT_TRUE(racers[first].second(broker));
    EXPECT_FALSE(heard.has_value()) << "the waiter ran inside the settlement";
    for (size_t later = 0; later < racers.size(); ++later) {
      if (later == first || racers[later].first == "withdrawn/agent_gone") continue;
      EXPECT_FALSE(racers[later].second(broker)) << racers[later].first << " came late";
    }
    io.poll();
    EXPECT_EQ(heard, racers[first].first);
    EXPECT_EQ(done.Peek()->value().decision.behavior, racers[first].first.starts_with("allow") ? "allow" : "deny");
  }

  // The policy gives way while a person watches; one settlement reaches
  // every subscriber.
  Register({.id = "watched"});
  PermissionSubscriber one = broker_.Subscribe(io_.get_executor());
  PermissionSubscriber two = broker_.Subscribe(io_.get_executor());
  EXPECT_FALSE(broker_.TrySettleIfNoSubscriber("watched", {.behavior = "deny"}, "deny", "no_ui"));
  EXPECT_TRUE(broker_.TrySettle("watched", {.behavior = "deny"}, "deny", "app"));
  EXPECT_FALSE(broker_.TrySettle("watched", {.behavior = "allow"}, "allow", "server"));
  const std::vector<std::string> heard_by_one = Drain(one);
  EXPECT_EQ(heard_by_one, (std::vector<std::string>{"pending watched", "deny/app watched"}));
  EXPECT_EQ(Drain(two), heard_by_one);
}

// A refused duplicate changes nothing; a gone agent's prompt is withdrawn at
// once and never shown; a settled id may be registered again.
TEST_F(PermissionPromptBrokerTest, RegistrationRefusesDuplicatesAndGoneAgents) {
  PermissionSubscriber subscriber = broker_.Subscribe(io_.get_executor());
  Completion<PermissionSettlement> first = Register({.id = "r1", .input = R"({"command":"ls"})"});
  Result<Completion<PermissionSettlement>> duplicate =
      broker_.Register(BrokerPrompt({.id = "r1", .input = R"({"command":"rm -rf /"})"}), std::nullopt);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "permission request r1 is already pending");
  EXPECT_EQ(Drain(subscriber), std::vector<std::string>{"pending r1"});
  // The earlier prompt is untouched: its own input still withdraws it.
  EXPECT_TRUE(Report({.tool_use_id = "x", .input = R"({"command":"ls"})"}));
  EXPECT_EQ(first.Peek()->value(),
            (PermissionSettlement{"withdrawn", "tool_settled", PermissionSettlements::PlainDeny()}));
  // Settled, the id is free again.
  Register({.id = "r1"});
  EXPECT_TRUE(broker_.HasPendingFor("a1"));
  EXPECT_FALSE(broker_.HasPendingFor("a2"));

  Register({.id = "r2", .agent = "a2"});
  (void)Drain(subscriber);
  broker_.WithdrawForAgent("a2");
  EXPECT_EQ(Drain(subscriber), std::vector<std::string>{"withdrawn/agent_gone r2"});
  Result<Completion<PermissionSettlement>> gone = broker_.Register(BrokerPrompt({.id = "r3", .agent = "a2"}), std::nullopt);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->IsDone());
  EXPECT_EQ(gone->Peek()->value(), (PermissionSettlement{"withdrawn", "agent_gone", PermissionSettlements::PlainDeny()}));
  EXPECT_TRUE(Drain(subscriber).empty());
  EXPECT_FALSE(broker_.HasPendingFor("a2"));
}

// Which pending prompt a vendor's tool-settled report withdraws. Each case
// registers prompts (and settles or owes calls), then reports once.
TEST_F(PermissionPromptBrokerTest, AToolSettledReportWithdrawsThePromptItIsAbout) {
  struct Case {
    std::string name;
    std::function<void(BrokerHarness&)> setup;
    ToolReport report;
    bool withdrew;
    std::vector<std::string> still_pending;
  };
  const std::vector<Case> cases = {
      {"by tool use id",
       [](BrokerHarness& t) { t.Register({.id = "p", .tool_use_id = "t1"}); },
       {.tool_use_id = "t1"}, true, {}},
      {"a tool use id of a pending prompt and of an owed call: the prompt",
       [](BrokerHarness& t) {
         t.broker_.OweCall(BrokerPrompt({.id = "owed", .tool_use_id = "t1"}), std::nullopt);
         t.Register({.id = "p", .tool_use_id = "t1"});
       },
       {.tool_use_id = "t1"}, true, {}},
      {"an owed call's tool use id consumes the call, not a prompt of the same input",
       [](BrokerHarness& t) {
         t.broker_.OweCall(BrokerPrompt({.id = "owed", .input = R"({"command":"ls"})", .tool_use_id = "t1"}),
                           std::nullopt);
         t.Register({.id = "p", .input = R"({"command":"ls"})"});
       },
       {.tool_use_id = "t1", .input = R"({"command":"ls"})"}, false, {"p"}},
      {"deep-equal input: member order and number forms do not matter",
       [](BrokerHarness& t) { t.Register({.id = "p", .input = R"({"a":1,"b":[1,{"c":"é"}]})"}); },
       {.tool_use_id = "x", .input = R"({"b":[1.0,{"c":"\u00e9"}],"a":10e-1})"}, true, {}},
      {"a different input",
       [](BrokerHarness& t) { t.Register({.id = "p", .input = R"({"a":1})"}); },
       {.tool_use_id = "x", .input = R"({"a":2})"}, false, {"p"}},
      {"a different tool",
       [](BrokerHarness& t) { t.Register({.id = "p", .input = R"({"a":1})"}); },
       {.tool_use_id = "x", .input = R"({"a":1})", .tool = "Edit"}, false, {"p"}},
      {"a prompt with its own tool use id is matched by that id only",
       [](BrokerHarness& t) { t.Register({.id = "p", .input = R"({"a":1})", .tool_use_id = "t1"}); },
       {.tool_use_id = "x", .input = R"({"a":1})"}, false, {"p"}},
      {"codex Bash: a changed description still matches",
       [](BrokerHarness& t) {
         t.Register({.id = "p", .vendor = "codex", .input = R"({"command":"ls","description":"list"})"});
       },
       {.tool_use_id = "x", .input = R"({"description":"list the files","command":"ls"})"}, true, {}},
      {"claude Bash: the description counts",
       [](BrokerHarness& t) {
         t.Register({.id = "p", .input = R"({"command":"ls","description":"list"})"});
       },
       {.tool_use_id = "x", .input = R"({"command":"ls","description":"list the files"})"}, false, {"p"}},
      {"two equal prompts: the older goes",
       [](BrokerHarness& t) {
         t.Register({.id = "z-old", .input = R"({"a":1})"});
         t.Register({.id = "a-new", .input = R"({"a":1})"});
       },
       {.tool_use_id = "x", .input = R"({"a":1})"}, true, {"a-new"}},
      {"a report sent before the prompt was requested",
       [](BrokerHarness& t) { t.Register({.id = "p", .tool_use_id = "t1", .at = kT0}); },
       {.tool_use_id = "t1", .sent_at = kT0 - std::chrono::seconds(1)}, false, {"p"}},
      {"a report sent at the request time",
       [](BrokerHarness& t) { t.Register({.id = "p", .tool_use_id = "t1", .at = kT0}); },
       {.tool_use_id = "t1", .sent_at = kT0}, true, {}},
      {"a call that can never be matched blocks matching by input",
       [](BrokerHarness& t) {
         t.Register({.id = "blind"});
         t.Register({.id = "p", .input = R"({"a":1})"});
       },
       {.tool_use_id = "x", .input = R"({"a":1})"}, false, {"blind", "p"}},
      {"claude allowed with an updated input is owed under it: the prompt's input does not consume it",
       [](BrokerHarness& t) {
         t.Register({.id = "first", .input = R"({"a":1})"});
         t.Allow("first", R"({"a":2})");
         t.Register({.id = "p", .input = R"({"a":1})"});
       },
       {.tool_use_id = "x", .input = R"({"a":1})"}, true, {}},
      {"claude allowed with an updated input: the updated input consumes the owed call",
       [](BrokerHarness& t) {
         t.Register({.id = "first", .input = R"({"a":1})"});
         t.Allow("first", R"({"a":2})");
         t.Register({.id = "p", .input = R"({"a":2})"});
       },
       {.tool_use_id = "x", .input = R"({"a":2})"}, false, {"p"}},
      {"a vendor whose calls are never reported owes nothing",
       [](BrokerHarness& t) {
         t.Register({.id = "first", .vendor = "gemini", .input = R"({"a":1})"});
         t.Allow("first");
         t.Register({.id = "p", .vendor = "gemini", .input = R"({"a":1})"});
       },
       {.tool_use_id = "x", .input = R"({"a":1})"}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerHarness t;
    c.setup(t);
    PermissionSubscriber subscriber = t.broker_.Subscribe(t.io_.get_executor());
    EXPECT_EQ(t.Report(c.report), c.withdrew);
    // The replay, less what the report settled.
    std::vector<std::string> pending;
    for (const std::string& item : Drain(subscriber)) {
      if (item.starts_with("pending ")) {
        pending.push_back(item.substr(8));
      } else {
        std::erase(pending, item.substr(item.find(' ') + 1));
      }
    }
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, c.still_pending);
  }
}

// 64 owed calls per (agent, session, subagent); the 65th is lost, and until
// a turn-end report clears the loss no report without a matching tool use
// id withdraws anything there.
TEST_F(PermissionPromptBrokerTest, OwedCallsAreBoundedAndALossHoldsUntilTheTurnEnds) {
  for (size_t i = 0; i <= PermissionPromptBroker::kMaxOwedCalls; ++i) {
    broker_.OweCall(BrokerPrompt({.id = "c", .input = R"({"n":)" + std::to_string(i) + "}"}), std::nullopt);
  }
  // Another subagent's calls are counted apart.
  broker_.OweCall(BrokerPrompt({.id = "c", .input = R"({"n":0})"}), std::string("sub-1"));
  Register({.id = "p", .input = R"({"n":100})"});
  EXPECT_FALSE(Report({.tool_use_id = "x", .input = R"({"n":100})"})) << "the lost call may be the one reported";
  EXPECT_TRUE(broker_.HasPendingFor("a1"));

  // The turn ended after the lost call was requested: the loss is cleared
  // and the prompt withdrawn with the turn.
  EXPECT_EQ(broker_.WithdrawTurn("a1", "s1", std::nullopt, kT0), 1);
  Register({.id = "p2", .input = R"({"n":100})", .at = kT0 + std::chrono::seconds(1)});
  EXPECT_TRUE(Report({.tool_use_id = "x", .input = R"({"n":100})"}));
  // The other subagent's owed call was left alone: the first report of its
  // input consumes it, the second withdraws the subagent's prompt.
  ASSERT_TRUE(broker_.Register(BrokerPrompt({.id = "sub-prompt", .input = R"({"n":0})"}), std::string("sub-1")));
  for (bool withdraws : {false, true}) {
    EXPECT_EQ(broker_.TryWithdrawTool("a1", "s1", "x", std::string("sub-1"), "Bash", BrokerJson(R"({"n":0})"),
                                      std::nullopt),
              withdraws);
  }
}

// A turn end withdraws the turn's prompts requested by its time; a loss
// without a time holds against every timed turn end.
TEST_F(PermissionPromptBrokerTest, ATurnEndWithdrawsOnlyWhatWasRequestedByIt) {
  Register({.id = "early", .input = R"({"a":1})", .at = kT0});
  Register({.id = "late", .input = R"({"a":2})", .at = kT0 + std::chrono::seconds(5)});
  Register({.id = "other-session", .session = "s2", .at = kT0});
  EXPECT_EQ(broker_.WithdrawTurn("a1", "s1", std::nullopt, kT0 + std::chrono::seconds(1)), 1);
  PermissionSubscriber subscriber = broker_.Subscribe(io_.get_executor());
  std::vector<std::string> left = Drain(subscriber);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pending late", "pending other-session"}));

  // An unreadable request time: the no-time marker absorbs later times.
  PermissionPendingDto untimed = BrokerPrompt({.id = "untimed"});
  untimed.requested_at = "yesterday";
  ASSERT_TRUE(broker_.Register(untimed, std::nullopt));
  Register({.id = "blind-later", .at = kT0 + std::chrono::hours(1)});
  EXPECT_EQ(broker_.WithdrawTurn("a1", "s1", std::nullopt, kT0 + std::chrono::hours(2)), 2)
      << "late and blind-later; the untimed prompt was requested by no time";
  Register({.id = "q", .input = R"({"a":3})", .at = kT0 + std::chrono::hours(3)});
  EXPECT_FALSE(Report({.tool_use_id = "x", .input = R"({"a":3})"})) << "the loss without a time holds";
  // A turn end without a time clears it, and withdraws the untimed prompt.
  EXPECT_EQ(broker_.WithdrawTurn("a1", "s1", std::nullopt, std::nullopt), 2);
  Register({.id = "q2", .input = R"({"a":3})", .at = kT0 + std::chrono::hours(4)});
  EXPECT_TRUE(Report({.tool_use_id = "x", .input = R"({"a":3})"}));
}

// A subscriber first hears of every pending prompt once, then of each later
// item in the broker's one order; a correlation is heard as a second
// pending item; an unsubscribed queue ends.
TEST_F(PermissionPromptBrokerTest, SubscribersReplayPendingPromptsThenFollowOneOrder) {
  Register({.id = "p1"});
  Register({.id = "p2"});
  PermissionSubscriber early = broker_.Subscribe(io_.get_executor());
  std::vector<std::string> replay = Drain(early);
  std::sort(replay.begin(), replay.end());
  EXPECT_EQ(replay, (std::vector<std::string>{"pending p1", "pending p2"}));

  EXPECT_TRUE(broker_.TryCorrelate("p2", "srv-9"));
  PermissionSubscriber late = broker_.Subscribe(io_.get_executor());
  EXPECT_TRUE(broker_.TrySettle("p1", {.behavior = "allow"}, "allow", "server"));
  Register({.id = "p3"});
  EXPECT_FALSE(broker_.TryCorrelate("p1", "srv-1")) << "settled";
  EXPECT_EQ(Drain(early), (std::vector<std::string>{"pending p2@srv-9", "allow/server p1", "pending p3"}));
  std::vector<std::string> joined = Drain(late);
  ASSERT_EQ(joined.size(), 4u);
  std::sort(joined.begin(), joined.begin() + 2);
  EXPECT_EQ(joined, (std::vector<std::string>{"pending p1", "pending p2@srv-9", "allow/server p1", "pending p3"}));

  broker_.Unsubscribe(early.id);
  broker_.Unsubscribe(early.id);  // an unknown id is ignored
  EXPECT_TRUE(early.items->IsCompleted());
  EXPECT_EQ(broker_.SubscriberCount(), 1u);
  EXPECT_TRUE(broker_.TrySettle("p2", {.behavior = "deny"}, "deny", "app"));
  EXPECT_TRUE(Drain(early).empty());
  EXPECT_EQ(Drain(late), std::vector<std::string>{"deny/app p2"});
}

}  // namespace
}  // namespace drav

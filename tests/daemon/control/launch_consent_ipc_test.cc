/*
 * Drives the launch consent handlers over a real local socket while in-memory fakes stand in for
 * the prompts and the policy store. The fixture routes each consent frame type to its handler, so
 * a request goes from the client through the control server into LaunchConsentIpc, then into a
 * fake, and returns as a reply frame that the test checks. Both fakes write to one shared journal
 * before they decide anything, which lets a test prove that a refused request never reached them,
 * or that a rule was stored before a prompt was looked up. The subscription tests hold a
 * connection open and raise prompts on the fake while the client reads.
 */
#include "daemon/control/launch_consent_ipc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/control/control_json.h"
#include "core/control/frame_io.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/local_control_server.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/control_server_harness.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

// Builds a prompt whose fields are fixed except for the two ids, so a test can compare the whole
// frame text. Without a prompt id it gets 32 'a' characters; tests that check the prompt id pass
// their own.
LaunchConsentPromptRequest ConsentPrompt(std::string id, std::string prompt_id = "") {
  LaunchConsentPromptRequest prompt;
  prompt.request_id = std::move(id);
  prompt.requester = "alice";
  prompt.kind = "agent";
  prompt.repo_path = "/src/app";
  prompt.vendor = "claude";
  prompt.requested_at = "2026-12-17T05:30:00.0000000+00:00";
  prompt.timeout_seconds = 45;
  prompt.requester_display = "Alice";
  prompt.prompt_id = prompt_id.empty() ? std::string(32, 'a') : std::move(prompt_id);
  return prompt;
}

// What the fakes saw, in order, so a test can tell which came first.
using ConsentJournal = std::vector<std::string>;

// Pending prompts keyed by request id; each is answered once.
struct InMemoryConsentPrompts final : ILaunchConsentPrompts {
  explicit InMemoryConsentPrompts(ConsentJournal& journal) : journal(journal) {}

  void Raise(LaunchConsentPromptRequest prompt) {
    // Each queue gets its own copy here, before the prompt is moved into the pending map below.
    // Raising an id that is already pending replaces the earlier entry.
    for (auto& [id, queue] : subscribers) queue->TryWrite(prompt);
    pending[prompt.request_id] = std::move(prompt);
  }
  // Fills the new queue with what is already pending before the queue is listed among the
  // subscribers. A prompt therefore reaches a subscriber one way or the other: from this backlog
  // if it was raised earlier, or from Raise if it comes later.
  LaunchConsentSubscriber Subscribe(asio::any_io_executor executor) override {
    LaunchConsentSubscriber subscriber{++last_id, LaunchConsentSubscriber::NewQueue(std::move(executor))};
    for (const auto& [id, prompt] : pending) subscriber.prompts->TryWrite(prompt);
    // The map shares the queue with the returned subscriber, which is how Raise can go on writing
    // to it.
    subscribers[subscriber.id] = subscriber.prompts;
    return subscriber;
  }
  void Unsubscribe(uint64_t id) override {
    if (auto it = subscribers.find(id); it != subscribers.end()) {
      it->second->Complete();
      subscribers.erase(it);
    }
    // Counts calls and not removals, so an unknown id raises it too. A test that sees it grow by
    // exactly one knows the handler unsubscribed once and not twice.
    ++unsubscribed;
  }
  bool TryResolve(std::string_view request_id, bool allow, std::optional<std::string_view> prompt_id) override {
    // Written before the lookup, so even an answer that finds nothing leaves a trace in the
    // journal.
    journal.push_back("resolve " + std::string(request_id));
    auto it = pending.find(std::string(request_id));
    // Without a prompt id the request id alone decides. With one, it must equal the stored id byte
    // for byte, and a mismatch leaves the prompt pending for a later answer.
    if (it == pending.end() || (prompt_id && *prompt_id != it->second.prompt_id)) return false;
    // Erasing the entry makes a second answer to the same request return false, so the first
    // recorded verdict stands.
    pending.erase(it);
    answers[std::string(request_id)] = allow;
    return true;
  }

  ConsentJournal& journal;
  std::map<std::string, LaunchConsentPromptRequest> pending;
  std::map<std::string, bool> answers;
  std::map<uint64_t, std::shared_ptr<LaunchConsentPromptQueue>> subscribers;
  uint64_t last_id = 0;
  int unsubscribed = 0;
};

// Stores what it is given unless told to refuse.
struct InMemoryConsentStore final : ILaunchConsentStore {
  explicit InMemoryConsentStore(ConsentJournal& journal) : journal(journal) {}

  LaunchConsentPolicy Current() const override { return current; }
  Result<void> TryReplace(const LaunchConsentPolicy& policy) override {
    // Journaled before the refusal check: an empty journal means the store was not asked at all,
    // while the replaced count tells how many policies were really stored.
    journal.push_back("replace");
    // A refusal returns before the assignment, so the current policy stays as it was. The text set
    // by the test becomes the error message.
    if (refusal) return Error::Make("invalid", *refusal);
    current = policy;
    ++replaced;
    return {};
  }

  ConsentJournal& journal;
  // The starting policy reads back as default allow, a 45 second timeout and no rules, as
  // RulesReadBackAsStored shows.
  LaunchConsentPolicy current = LaunchConsentPolicy::UpgradeSafe();
  std::optional<std::string> refusal;
  int replaced = 0;
};


// Owns the server, the fakes and the handlers under test. The routes capture this, so the server
// has to be stopped while the members they use are still alive.
class LaunchConsentIpcTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ControlRoutes routes;
    // Both subscribe frames share one handler, and the frame itself is dropped because its content
    // plays no part.
    for (FrameType type : {FrameType::kConsentSubscribe, FrameType::kConsentSubscribeV2}) {
      routes.Add(type, [this](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
        return ipc_.HandleSubscribeAsync(std::move(connection), std::move(token));
      });
    }
    // The two resolve frames differ only in the last argument, which is true for the second form
    // and makes the prompt id compulsory. The type is captured by value because the handler runs
    // long after this loop has ended.
    for (FrameType type : {FrameType::kConsentResolve, FrameType::kConsentResolveV2}) {
      routes.AddText(type, [this, type](std::string text, std::shared_ptr<ControlConnection> connection,
                                        CancelToken token) {
        return ipc_.HandleResolveAsync(std::move(text), std::move(connection), std::move(token),
                                       type == FrameType::kConsentResolveV2);
      });
    }
    routes.Add(FrameType::kConsentRulesGet,
               [this](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                 return ipc_.HandleRulesGetAsync(std::move(connection), std::move(token));
               });
    routes.AddText(FrameType::kConsentRulesPut,
                   [this](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                     return ipc_.HandleRulesPutAsync(std::move(text), std::move(connection), std::move(token));
                   });
    routes.AddText(FrameType::kConsentRulesPutV2,
                   [this](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                     return ipc_.HandleRulesPutV2Async(std::move(text), std::move(connection), std::move(token));
                   });
    server_.Start((root_ / "box.sock").string(), std::move(routes));
  }

  // Stops the server before the scratch directory holding its socket is torn down, and before the
  // fakes are destroyed. StoppingEndsASubscriptionQuietly has already called Stop by then, so a
  // second call must do no harm.
  void TearDown() override {
    server_.Stop();
    ScratchDirTest::TearDown();
  }

  // The one reply frame of a request sent through the socket.
  LocalFrame Request(FrameType type, std::string text, FrameType reply_type) {
    auto replies =
        testing_support::AwaitInTest(io_, testing_support::ControlExchangeOnce(server_.Path(), LocalFrame::Text(type, std::move(text))));
    EXPECT_TRUE(replies && replies->size() == 1u);
    // EXPECT_TRUE records a failure but carries on, and ASSERT cannot be used in a function that
    // returns a value. This guard keeps the index below in range; the caller gets an empty frame.
    if (!replies || replies->size() != 1u) return {};
    EXPECT_EQ((*replies)[0].type, reply_type);
    return std::move((*replies)[0]);
  }

  // Sends a request and parses its acknowledgement. The result has two layers, whether the text
  // could be read and whether it held a value, and both are checked before the double dereference.
  // On failure the raw reply is printed and a default acknowledgement is returned.
  ConsentAckDto Ack(FrameType type, std::string text) {
    const LocalFrame reply = Request(type, std::move(text), FrameType::kConsentAck);
    auto ack = ReadControlMessage<ConsentAckDto>(reply.text);
    EXPECT_TRUE(ack && *ack) << reply.text;
    return ack && *ack ? **ack : ConsentAckDto{};
  }

  // Declaration order matters from here on: the server is built on the io_context, both fakes on
  // the journal, and the handlers on the fakes, so each must come after what it uses.
  asio::io_context io_;
  testing_support::ControlServerHarness server_{io_};
  ConsentJournal journal_;
  InMemoryConsentPrompts prompts_{journal_};
  InMemoryConsentStore store_{journal_};
  // The name and server URL given here are the identity that a second-form policy replacement has
  // to match.
  LaunchConsentIpc ipc_{prompts_, store_, "box", "https://team.example.com:8443/drav",
                        Logger("drav.Permissions.LaunchConsentIpc")};
};

constexpr std::string_view kConsentAgent = "agent-1";
const std::string kConsentPromptId = std::string(32, 'b');

TEST_F(LaunchConsentIpcTest, RefusedAnswersChangeNothing) {
  // The prompt is really pending, so a case naming agent-1 that slipped through the checks would
  // resolve it and show up in the journal.
  prompts_.Raise(ConsentPrompt(std::string(kConsentAgent), kConsentPromptId));
  struct Case {
    const char* label;
    FrameType frame;
    std::string text;
    std::string_view error;
  };
  // A well-formed rule, added to cases whose answer is bad for another reason. It shows that a
  // refused answer does not get its rule stored either.
  const std::string rule = R"("save_rule":{"action":"allow","vendor":"claude"})";
  // Text that does not parse, or a field of the wrong type, is malformed; a document that parses
  // but lacks a needed value or has a wrong one is invalid, and here that includes null. Names and
  // verdicts are case-sensitive: "requestId" counts as no id and "Allow" as no decision. The last
  // case has both a bad decision and no prompt id, and its reply shows that the decision is
  // checked first.
  const Case cases[] = {
      {"empty", FrameType::kConsentResolve, "", ConsentWire::kMalformedResolve},
      {"decision a number", FrameType::kConsentResolve, R"({"request_id":"agent-1","decision":1})",
       ConsentWire::kMalformedResolve},
      {"trailing comma", FrameType::kConsentResolve, R"({"request_id":"agent-1","decision":"allow",})",
       ConsentWire::kMalformedResolve},
      {"save_rule a string", FrameType::kConsentResolve, R"({"request_id":"agent-1","decision":"allow","save_rule":"x"})",
       ConsentWire::kMalformedResolve},
      {"null document", FrameType::kConsentResolve, "null", ConsentWire::kInvalidResolve},
      {"no id", FrameType::kConsentResolve, R"({"decision":"allow",)" + rule + "}", ConsentWire::kInvalidResolve},
      {"empty id", FrameType::kConsentResolve, R"({"request_id":"","decision":"deny"})", ConsentWire::kInvalidResolve},
      {"capital decision", FrameType::kConsentResolve, R"({"request_id":"agent-1","decision":"Allow"})",
       ConsentWire::kInvalidResolve},
      {"camelCase names", FrameType::kConsentResolve, R"({"requestId":"agent-1","decision":"allow"})",
       ConsentWire::kInvalidResolve},
      {"rule without action", FrameType::kConsentResolve,
       R"({"request_id":"agent-1","decision":"allow","save_rule":{"vendor":"claude"}})", ConsentWire::kInvalidResolve},
      {"second form, no prompt id", FrameType::kConsentResolveV2, R"({"request_id":"agent-1","decision":"allow",)" +
       rule + "}", ConsentWire::kPromptIdRequired},
      {"second form, empty prompt id", FrameType::kConsentResolveV2,
       R"({"request_id":"agent-1","decision":"allow","prompt_id":""})", ConsentWire::kPromptIdRequired},
      {"second form, bad decision first", FrameType::kConsentResolveV2, R"({"request_id":"agent-1","decision":"ok"})",
       ConsentWire::kInvalidResolve},
  };
  for (const Case& c : cases) {
    const LocalFrame reply = Request(c.frame, c.text, FrameType::kConsentAck);
    // Comparing the raw text and not a parsed form also pins the field order and the explicit null
    // for rule_saved.
    EXPECT_EQ(reply.text, R"({"ok":false,"error":")" + std::string(c.error) + R"(","rule_saved":null})") << c.label;
  }
  EXPECT_TRUE(journal_.empty());
  EXPECT_TRUE(prompts_.answers.empty());
}

TEST_F(LaunchConsentIpcTest, AnswersReachTheirPromptOnce) {
  // All three share one prompt id, so only the request id tells them apart.
  for (const char* id : {"a1", "a2", "a3"}) prompts_.Raise(ConsentPrompt(id, kConsentPromptId));
  struct Case {
    const char* label;
    FrameType frame;
    std::string text;
    bool ok;
  };
  // The cases run in order and build on each other. The first takes a1, so the second finds it
  // gone; a2 survives an answer with the wrong prompt id and is then denied with the right one; a3
  // is refused because 32 'B' characters do not equal 32 'b' characters.
  const Case cases[] = {
      {"first form, no prompt id", FrameType::kConsentResolve, R"({"request_id":"a1","decision":"allow"})", true},
      {"answered already", FrameType::kConsentResolve, R"({"request_id":"a1","decision":"deny"})", false},
      {"first form, another prompt's id", FrameType::kConsentResolve,
       R"({"request_id":"a2","decision":"allow","prompt_id":")" + std::string(32, 'c') + R"("})", false},
      {"second form, its prompt id", FrameType::kConsentResolveV2,
       R"({"request_id":"a2","decision":"deny","prompt_id":")" + kConsentPromptId + R"("})", true},
      {"upper-case prompt id", FrameType::kConsentResolveV2,
       R"({"request_id":"a3","decision":"allow","prompt_id":")" + std::string(32, 'B') + R"("})", false},
      {"unknown agent", FrameType::kConsentResolve, R"({"request_id":"a9","decision":"allow"})", false},
  };
  for (const Case& c : cases) {
    const ConsentAckDto ack = Ack(c.frame, c.text);
    EXPECT_EQ(ack.ok, c.ok) << c.label;
    // An answered prompt, a wrong prompt id and an unknown agent all get the same error, so the
    // client cannot tell them apart.
    EXPECT_EQ(ack.error, c.ok ? std::nullopt : std::optional<std::string>(ConsentWire::kNotPending)) << c.label;
    EXPECT_EQ(ack.rule_saved, std::nullopt) << c.label;
  }
  EXPECT_EQ(prompts_.answers, (std::map<std::string, bool>{{"a1", true}, {"a2", false}}));
  EXPECT_TRUE(prompts_.pending.contains("a3"));
  EXPECT_EQ(store_.replaced, 0);
}

// A rule sent with an answer is appended to the policy and stored before the
// prompt is looked up, so it stays whatever the answer finds.
TEST_F(LaunchConsentIpcTest, SavedRuleIsStoredFirstAndReported) {
  // These values and the existing rule differ from the starting policy, so the comparison below
  // shows that saving a rule keeps the default, the timeout and the earlier rules.
  store_.current.default_verdict = LaunchConsentDefault::kPrompt;
  store_.current.prompt_timeout_seconds = 60;
  store_.current.rules = {{"deny", std::nullopt, "review", std::nullopt, std::nullopt}};
  prompts_.Raise(ConsentPrompt("a1"));

  const ConsentAckDto late = Ack(FrameType::kConsentResolve,
                                 R"({"request_id":"gone","decision":"allow","save_rule":)"
                                 R"({"action":"allow","requester":"bob","kind":null,"repo":"/src/*"}})");
  // The fields are ok, error and rule_saved: the answer failed because nothing named "gone" is
  // pending, yet the rule was kept.
  EXPECT_EQ(late, (ConsentAckDto{false, std::string(ConsentWire::kNotPending), true}));
  EXPECT_EQ(journal_, (ConsentJournal{"replace", "resolve gone"}));
  const LaunchConsentPolicy expected{LaunchConsentDefault::kPrompt,
                                     60,
                                     {{"deny", std::nullopt, "review", std::nullopt, std::nullopt},
                                      {"allow", "bob", std::nullopt, "/src/*", std::nullopt}}};
  EXPECT_EQ(store_.current, expected);

  // A rule the store refuses does not keep the answer from its prompt.
  testing_support::CapturedLog log;
  // The action "ask" gets as far as the store, unlike a rule with no action at all, which makes
  // the handler refuse the whole answer.
  store_.refusal = "invalid rule action 'ask' (allow|deny)";
  const ConsentAckDto refused =
      Ack(FrameType::kConsentResolve, R"({"request_id":"a1","decision":"deny","save_rule":{"action":"ask"}})");
  // Here ok speaks for the prompt and is true, while the error text and the false rule_saved speak
  // for the rule. A client must not read an error as a failed answer.
  EXPECT_EQ(refused, (ConsentAckDto{true, *store_.refusal, false}));
  EXPECT_TRUE(log.Contains("Consent save_rule rejected: invalid rule action 'ask' (allow|deny)"));
  EXPECT_EQ(prompts_.answers, (std::map<std::string, bool>{{"a1", false}}));
  EXPECT_EQ(store_.current, expected);
}

TEST_F(LaunchConsentIpcTest, RulesReadBackAsStored) {
  EXPECT_EQ(Request(FrameType::kConsentRulesGet, "", FrameType::kConsentRules).text,
            R"({"default":"allow","prompt_timeout_seconds":45,"rules":[]})");
  // Covers three ways to leave a field unset. Absent and null both read back as null, whereas an
  // empty requester stays an empty string.
  const std::string put =
      R"({"default":"prompt","prompt_timeout_seconds":30,"rules":[{"action":"deny","vendor":"codex"},)"
      R"({"action":"allow","requester":"","kind":"review-flow","repo":"/w\u00e9rk/*","vendor":null}]})";
  EXPECT_EQ(Ack(FrameType::kConsentRulesPut, put), (ConsentAckDto{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(Request(FrameType::kConsentRulesGet, "ignored", FrameType::kConsentRules).text,
            R"({"default":"prompt","prompt_timeout_seconds":30,"rules":[)"
            R"({"action":"deny","requester":null,"kind":null,"repo":null,"vendor":"codex"},)"
            R"({"action":"allow","requester":"","kind":"review-flow","repo":"/w\u00E9rk/*","vendor":null}]})");
}

TEST_F(LaunchConsentIpcTest, PolicyReplacementsAreCheckedBeforeTheStore) {
  // A valid policy, so that in the second-form cases which carry it only the name or the URL
  // around it can be the cause of refusal.
  const std::string policy = R"({"default":"deny","rules":[{"action":"allow"}]})";
  const std::string url = "https://team.example.com:8443/drav";
  struct Case {
    const char* label;
    FrameType frame;
    std::string text;
    std::string_view error;  // empty: stored
  };
  // Three refusals are told apart. Missing fields, wrong types and, unlike for an answer, a null
  // document are malformed; a default that is a string but not a known one has its own error; a
  // complete second form for another daemon is an identity mismatch. The name is compared with
  // case, and a URL without the port or with an added query does not match. An empty URL counts as
  // malformed, not as a mismatch.
  const Case cases[] = {
      {"empty", FrameType::kConsentRulesPut, "", ConsentWire::kMalformedPolicy},
      {"null document", FrameType::kConsentRulesPut, "null", ConsentWire::kMalformedPolicy},
      {"no default", FrameType::kConsentRulesPut, R"({"rules":[]})", ConsentWire::kMalformedPolicy},
      {"no rules", FrameType::kConsentRulesPut, R"({"default":"deny"})", ConsentWire::kMalformedPolicy},
      {"null rule", FrameType::kConsentRulesPut, R"({"default":"deny","rules":[null]})", ConsentWire::kMalformedPolicy},
      {"rule without action", FrameType::kConsentRulesPut, R"({"default":"deny","rules":[{"kind":"agent"}]})",
       ConsentWire::kMalformedPolicy},
      {"timeout a string", FrameType::kConsentRulesPut, R"({"default":"deny","prompt_timeout_seconds":"45","rules":[]})",
       ConsentWire::kMalformedPolicy},
      {"timeout a fraction", FrameType::kConsentRulesPut,
       R"({"default":"deny","prompt_timeout_seconds":4.5,"rules":[]})", ConsentWire::kMalformedPolicy},
      {"capital default", FrameType::kConsentRulesPut, R"({"default":"Deny","rules":[]})", ConsentWire::kInvalidDefault},
      {"second form, null", FrameType::kConsentRulesPutV2, "null", ConsentWire::kMalformedPolicy},
      {"second form, no name", FrameType::kConsentRulesPutV2,
       R"({"expected_server_url":")" + url + R"(","policy":)" + policy + "}", ConsentWire::kMalformedPolicy},
      {"second form, empty url", FrameType::kConsentRulesPutV2,
       R"({"expected_name":"box","expected_server_url":"","policy":)" + policy + "}", ConsentWire::kMalformedPolicy},
      {"second form, name in other case", FrameType::kConsentRulesPutV2,
       R"({"expected_name":"Box","expected_server_url":")" + url + R"(","policy":)" + policy + "}",
       ConsentWire::kIdentityMismatch},
      {"second form, other server", FrameType::kConsentRulesPutV2,
       R"({"expected_name":"box","expected_server_url":"https://team.example.com/drav","policy":)" + policy + "}",
       ConsentWire::kIdentityMismatch},
      {"second form, url with a query", FrameType::kConsentRulesPutV2,
       R"({"expected_name":"box","expected_server_url":")" + url + R"(?x=1","policy":)" + policy + "}",
       ConsentWire::kIdentityMismatch},
      {"second form, no policy", FrameType::kConsentRulesPutV2,
       R"({"expected_name":"box","expected_server_url":")" + url + R"("})", ConsentWire::kMalformedPolicy},
      {"second form, policy without rules", FrameType::kConsentRulesPutV2,
       R"({"expected_name":"box","expected_server_url":")" + url + R"(","policy":{"default":"deny"}})",
       ConsentWire::kMalformedPolicy},
  };
  for (const Case& c : cases) {
    const LocalFrame reply = Request(c.frame, c.text, FrameType::kConsentAck);
    EXPECT_EQ(reply.text, R"({"ok":false,"error":")" + std::string(c.error) + R"(","rule_saved":null})") << c.label;
  }
  EXPECT_TRUE(journal_.empty());

  // The store's own refusal is the reply.
  store_.refusal = "invalid rule kind '' (agent|review|review-flow)";
  // An empty kind passes the handler's own checks and is left to the store. rule_saved stays null
  // because it reports only on a rule sent along with an answer.
  EXPECT_EQ(Ack(FrameType::kConsentRulesPut, R"({"default":"deny","rules":[{"action":"deny","kind":""}]})"),
            (ConsentAckDto{false, *store_.refusal, std::nullopt}));
  // The fake would go on refusing the replacements below if this stayed set.
  store_.refusal.reset();

  // Accepted: the timeout goes to the store as sent (absent reads as 0), and
  // the second form's url may differ by a trailing slash and the host's case.
  EXPECT_EQ(Ack(FrameType::kConsentRulesPut, policy), (ConsentAckDto{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(store_.current, (LaunchConsentPolicy{LaunchConsentDefault::kDeny, 0, {{"allow", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}}));
  EXPECT_TRUE(Ack(FrameType::kConsentRulesPutV2,
                  R"({"expected_name":"box","expected_server_url":"https://Team.example.com:8443/drav/",)"
                  R"("policy":{"default":"prompt","prompt_timeout_seconds":1000,"rules":[]}})")
                  .ok);
  // The timeout of 1000 arrives unchanged: the handler does not clamp it on the way to the store.
  EXPECT_EQ(store_.current, (LaunchConsentPolicy{LaunchConsentDefault::kPrompt, 1000, {}}));
  // Only the two accepted policies count; the refused one reached the store but was not kept.
  EXPECT_EQ(store_.replaced, 2);
}

// Both subscribe frames: the pending prompts first, then each new one; what
// the client sends is dropped; its hang-up removes it.
TEST_F(LaunchConsentIpcTest, SubscribersHearPendingThenNewPromptsUntilTheyHangUp) {
  for (FrameType type : {FrameType::kConsentSubscribe, FrameType::kConsentSubscribeV2}) {
    // Nobody answers the prompts, so p3 from the first pass would still be pending in the second
    // and be sent among the first frames.
    prompts_.pending.clear();
    prompts_.Raise(ConsentPrompt("p1"));
    prompts_.Raise(ConsentPrompt("p2"));
    // The fake lives through both passes, so the check below compares against the count at the
    // start of this one.
    const int unsubscribed = prompts_.unsubscribed;
    // The coroutine reads this and type from the closure, a temporary that lasts only until the
    // end of this statement, so it must not run on after that.
    auto heard = testing_support::AwaitInTest(io_, [this, type]() -> asio::awaitable<std::vector<LocalFrame>> {
      std::vector<LocalFrame> frames;
      stream_protocol::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(stream_protocol::endpoint(server_.Path()), asio::use_awaitable);
      (void)co_await FrameIo::Write(socket, LocalFrame::Text(type, ""));
      // Keeps only frames that were read successfully, so a closed or failed connection shows up
      // as a short list in the size check below.
      const auto next = [&socket, &frames]() -> asio::awaitable<void> {
        auto frame = co_await FrameIo::Read(socket);
        if (frame && *frame) frames.push_back(std::move(**frame));
      };
      // Reading the two pending prompts first proves the subscription is in place, so p3 can reach
      // the client only as a new prompt.
      co_await next();
      co_await next();
      (void)co_await FrameIo::Write(socket, LocalFrame::Text(FrameType::kConsentRulesGet, ""));
      (void)co_await FrameIo::Write(socket, LocalFrame::Text(FrameType::kHello, "ignored"));
      // Raised after the client has sent two more frames. Had the rules request been answered, its
      // reply could have taken the third place and failed the type check.
      prompts_.Raise(ConsentPrompt("p3", std::string(32, 'd')));
      co_await next();
      socket.close();
      co_return frames;
    }());
    ASSERT_TRUE(heard);
    ASSERT_EQ(heard->size(), 3u);
    std::vector<std::string> first;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ((*heard)[i].type, FrameType::kConsentPending);
      auto pending = ReadControlMessage<ConsentPendingDto>((*heard)[i].text);
      ASSERT_TRUE(pending && *pending) << (*heard)[i].text;
      first.push_back((*pending)->request_id);
    }
    // Sorted so that the test does not depend on the order in which pending prompts are sent.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ((*heard)[2].type, FrameType::kConsentPending);
    EXPECT_EQ((*heard)[2].text,
              R"({"request_id":"p3","requester":"alice","kind":"agent","repo_path":"/src/app","vendor":"claude",)"
              R"("requested_at":"2026-12-17T05:30:00.0000000\u002B00:00","timeout_seconds":45,)"
              R"("requester_display":"Alice","prompt_id":"dddddddddddddddddddddddddddddddd"})");

    // The server notices the hang-up only after the client has finished, hence the wait of up to
    // four seconds. If it runs out, the count check that follows reports it.
    testing_support::WaitUntil(
        io_, [&] { return prompts_.unsubscribed != unsubscribed; }, std::chrono::seconds(4));
    EXPECT_EQ(prompts_.unsubscribed, unsubscribed + 1);
    EXPECT_TRUE(prompts_.subscribers.empty());
  }
}

// The daemon stopping ends a subscription quietly and removes it.
TEST_F(LaunchConsentIpcTest, StoppingEndsASubscriptionQuietly) {
  testing_support::CapturedLog log;
  // Shared with the test body so that the connection outlives the coroutine. Otherwise the
  // subscription could end through a hang-up and not through the stop.
  auto socket = std::make_shared<stream_protocol::socket>(io_);
  auto subscribed = testing_support::AwaitInTest(io_, [this, socket]() -> asio::awaitable<bool> {
    co_await socket->async_connect(stream_protocol::endpoint(server_.Path()), asio::use_awaitable);
    (void)co_await FrameIo::Write(*socket, LocalFrame::Text(FrameType::kConsentSubscribe, ""));
    // It does not matter whether the server has handled the subscribe frame yet: the prompt waits
    // in the pending map or goes straight to the queue, and the client hears it either way.
    prompts_.Raise(ConsentPrompt("p1"));
    auto frame = co_await FrameIo::Read(*socket);
    co_return frame && *frame && (*frame)->type == FrameType::kConsentPending;
  }());
  ASSERT_TRUE(subscribed && *subscribed);
  ASSERT_EQ(prompts_.subscribers.size(), 1u);
  server_.Stop();
  // Checked with no wait, so Stop must not return before the subscription handler has
  // unsubscribed.
  EXPECT_EQ(prompts_.unsubscribed, 1);
  EXPECT_TRUE(prompts_.subscribers.empty());
  EXPECT_FALSE(log.Contains("faulted"));
}

}  // namespace
}  // namespace drav

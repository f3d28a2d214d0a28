// The pinned Codex CLI's `codex app-server` as a real child of the daemon's
// app-server connection, and the protocol schema that CLI writes held
// against what the daemon and its stand-in child (fake_codex_app_server.py,
// whose scenarios keep to tests/support/fixtures/codex/app_server_protocol.json)
// say of it. Run by scripts/codex-job, which installs the CLI and names it in
// DRAV_CODEX_PATH; never part of the default test run. Needs no network and
// no credentials: initialize and the listings it asks for answer offline.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/codex_server_request_doubles.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using json::JsonElement;
using namespace std::chrono_literals;

// A hang guard for one step of a real child's work (node and the CLI
// starting); never a measure of speed.
constexpr std::chrono::seconds kCodexStepLimit{120};

// An unset variable and an empty one both come back as "", because building a std::string from a
// null pointer is undefined. SetUp therefore has a single case to refuse.
std::string CodexProgram() {
  const char* program = std::getenv("DRAV_CODEX_PATH");
  return program != nullptr ? program : "";
}

// A file that cannot be opened reads as empty text, which the parser refuses, so a missing file
// and a malformed one fail the same expectation with the path in the message. The failure does not
// stop the caller: it gets a JSON null back, and the first at() on that throws and ends the test
// there.
bj::value ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  bj::value value = bj::parse(text.str(), ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
  return value;
}

class Notifications final : public ICodexNotificationSubscriber {
 public:
  // It finishes without suspending, so whoever awaits it is not held up. A notification without a
  // method is kept as "", so the list has one entry per notification, in order of arrival.
  asio::awaitable<void> OnNotificationAsync(AcpNotification notification, CancelToken) override {
    methods.push_back(notification.method.value_or(""));
    co_return;
  }
  std::vector<std::string> methods;
};

class CodexJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = CodexProgram();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test tries to start a
    // program with an empty path.
    ASSERT_FALSE(program_.empty()) << "DRAV_CODEX_PATH names no Codex CLI: run this binary through scripts/codex-job";
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_ + "/.codex");
    std::filesystem::create_directories(dir_ / "work");
  }

  // The scratch home the CLI gets, and nothing of ours.
  std::map<std::string, std::string> Environment() const {
    // PATH is fixed rather than inherited, so a program the CLI looks up by name must be in one of
    // these three directories. Both tests start their child with this same map.
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", home_},
            {"CODEX_HOME", home_ + "/.codex"},
            {"LANG", "C.UTF-8"}};
  }

  testing_support::TempDir dir_;
  std::string program_;
  std::string home_;
};

TEST_F(CodexJobTest, TheRealAppServerAnswersInitializeThroughTheConnection) {
  asio::io_context io;
  std::vector<std::string> environment;
  // SpawnRequest takes NAME=value strings, while RunChild in the other test takes the map as it
  // is.
  for (const auto& [name, value] : Environment()) environment.push_back(name + "=" + value);
  SpawnRequest request{program_, {"app-server"}, environment, dir_ / "work"};
  auto child = ManagedChildProcess::Start(io.get_executor(), request, SystemClock(), [](std::string_view) {});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // The connection is given this same pointer. The test keeps its own so that it can still dispose
  // of the process after the connection is gone.
  std::shared_ptr<ManagedChildProcess> process = std::move(*child);
  Notifications notifications;
  auto connection = std::make_unique<CodexAppServerConnection>(process, Logger("codex.job"), false,
                                                               testing_support::DeclinedCodexRequests());
  // Subscribed before the read loop is spawned, so an early notification finds its subscriber. The
  // connection is handed a reference to a local declared before it, which therefore outlives it.
  connection->Subscribe(notifications);
  bool loop_done = false;
  // Spawning only queues the loop; it advances while a later wait drives io. It has to run beside
  // the requests, since it is what reads the replies they wait for.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await connection->RunAsync();
        // Reached only when RunAsync returns normally. An exception goes to the completion handler
        // instead and leaves the flag false.
        loop_done = true;
      },
      testing_support::FailTestOnException{"read loop"});

  // Sends one request and drives io until its reply arrives or the step limit passes. Parameters
  // that do not parse fail the test, but the request still goes out, without parameters.
  auto request_of = [&](std::string method, std::string_view params) {
    auto element = json::ParseElement(params);
    EXPECT_TRUE(element.has_value()) << params;
    std::optional<JsonElement> given;
    if (element) given = *element;
    auto reply = testing_support::AwaitInTest(io, connection->RequestAsync(std::move(method), given), nullptr,
                                              kCodexStepLimit);
    EXPECT_TRUE(reply.has_value()) << "no answer within the step limit";
    // No answer in time becomes an error value, so callers check one Result for a timeout and for
    // a failed call alike.
    return reply ? std::move(*reply) : Result<AcpReply>(Error::Make(ErrorReason::kTimeout, "no answer"));
  };

  // The first line we write, {"id":1,"method":"initialize",...}.
  Result<AcpReply> initialized = request_of("initialize", R"({"clientInfo":{"name":"drav","version":"0.0.0"}})");
  ASSERT_TRUE(initialized.has_value()) << initialized.error().message;
  // There are two layers of failure. The Result says whether a reply came back at all; the reply's
  // own error says the CLI answered with a refusal.
  ASSERT_FALSE(initialized->error.has_value()) << initialized->error->message.value_or("");
  auto result = json::ParseObject(initialized->result.text());
  ASSERT_TRUE(result.has_value()) << initialized->result.text();
  const JsonElement* user_agent = result->Find("userAgent");
  ASSERT_NE(user_agent, nullptr) << initialized->result.text();
  EXPECT_EQ(user_agent->kind(), JsonElement::Kind::kString);
  const JsonElement* codex_home = result->Find("codexHome");
  ASSERT_NE(codex_home, nullptr) << initialized->result.text();
  // Shows that the child took its home from CODEX_HOME. The strings are compared exactly, so a CLI
  // that reported the path with symbolic links resolved would fail here.
  EXPECT_EQ(json::StringOf(*codex_home), home_ + "/.codex");

  // We send no "initialized" notification: a later request must still be
  // answered. When a CLI starts to insist on it, this is where it shows.
  Result<AcpReply> hooks = request_of("hooks/list", "{}");
  ASSERT_TRUE(hooks.has_value()) << hooks.error().message;
  // The streamed text below is evaluated only when the expectation fails, which is just when there
  // is an error to dereference.
  EXPECT_FALSE(hooks->error.has_value())
      << "a request after initialize without \"initialized\" was refused: "
      << hooks->error->message.value_or("");
  std::cout << "[codex-job] requests after initialize are answered without an \"initialized\" notification\n";

  // An unknown method of ours comes back as an error value, not a hang.
  Result<AcpReply> unknown = request_of("drav/noSuchMethod", "{}");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message;
  // Here the inner error is the expected outcome: the call succeeds as an exchange, and the
  // refusal is its content.
  EXPECT_TRUE(unknown->error.has_value()) << unknown->result.text();

  // The end of its input ends the child, the read loop with it.
  testing_support::AwaitInTest(io, [](CodexAppServerConnection& c) -> asio::awaitable<bool> {
    // The connection comes in as a parameter because parameters live in the coroutine's frame,
    // while captures live in the lambda object, here a temporary.
    co_await c.CloseInputAsync();
    co_return true;
  }(*connection), nullptr, kCodexStepLimit);
  // The loop is a coroutine running on the connection, so it has to end before the connection is
  // destroyed below.
  testing_support::WaitUntil(
      io, [&] { return loop_done; }, kCodexStepLimit);
  EXPECT_TRUE(loop_done);
  connection.reset();
  testing_support::AwaitInTest(io, [](ManagedChildProcess& p) -> asio::awaitable<bool> {
    co_await p.DisposeAsync();
    co_return true;
  }(*process), nullptr, kCodexStepLimit);
}

// The members a schema definition declares, with those of its variants.
std::set<std::string> MembersOf(const bj::object& definition) {
  std::set<std::string> members;
  if (const bj::value* properties = definition.if_contains("properties"); properties && properties->is_object()) {
    for (const auto& member : properties->as_object()) members.insert(std::string(member.key()));
  }
  // The result is a union: {"properties":{"a":{}},"oneOf":[{"properties":{"b":{}}}]} gives a and
  // b. A member found here may thus belong to only one variant, and whether it is required is not
  // recorded. A variant that is just a "$ref" adds nothing, since references are not followed.
  for (const char* variants : {"oneOf", "anyOf", "allOf"}) {
    const bj::value* list = definition.if_contains(variants);
    if (list == nullptr || !list->is_array()) continue;
    for (const bj::value& variant : list->as_array()) {
      if (!variant.is_object()) continue;
      for (const std::string& member : MembersOf(variant.as_object())) members.insert(member);
    }
  }
  return members;
}

// method -> the name of its params definition, from a schema's oneOf of
// {"method":{"enum":[m]},"params":{"$ref":"#/definitions/X"}}.
std::map<std::string, std::string> MethodsOf(const bj::value& schema) {
  std::map<std::string, std::string> methods;
  // at() and as_array() throw on another shape, so a schema laid out differently ends the test
  // instead of yielding an empty map.
  for (const bj::value& variant : schema.at("oneOf").as_array()) {
    const bj::object& properties = variant.at("properties").as_object();
    const bj::array& names = properties.at("method").at("enum").as_array();
    std::string params;
    if (const bj::value* given = properties.if_contains("params"); given && given->is_object()) {
      if (const bj::value* ref = given->as_object().if_contains("$ref"); ref && ref->is_string()) {
        params = std::string(ref->as_string());
        // For "#/definitions/X" the last slash is at 13, so substr(14) leaves "X". Without a
        // slash, npos + 1 wraps to 0 and the whole text stays.
        params = params.substr(params.rfind('/') + 1);
      }
    }
    // A method whose params are absent or not a plain reference maps to "". If two variants name
    // the same method, the later one wins.
    for (const bj::value& name : names) methods[std::string(name.as_string())] = params;
  }
  return methods;
}

std::vector<std::string> Strings(const bj::value& list) {
  std::vector<std::string> strings;
  for (const bj::value& entry : list.as_array()) strings.push_back(std::string(entry.as_string()));
  return strings;
}

// The CLI writes its own schema, and the fixture is held against it in one direction: what the
// fixture names must exist in the schema. Whatever else the CLI offers passes unnoticed.
TEST_F(CodexJobTest, TheStandInSpeaksTheRealProtocol) {
  const std::string out = dir_ / "schema";
  std::filesystem::create_directories(out);
  testing_support::ChildOptions options;
  options.env = Environment();
  options.working_dir = dir_ / "work";
  options.timeout = kCodexStepLimit;
  const testing_support::ChildResult generated =
      testing_support::RunChild({program_, "app-server", "generate-json-schema", "--out", out}, options);
  ASSERT_EQ(generated.exit_code, 0) << generated.stderr_text;

  // In the fixture, "requests" is a list of method names. "notifications", "items" and "records"
  // map a name to its expected members, and "values" maps an enumeration to its expected values.
  const bj::value protocol =
      ReadJsonFile(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/codex/app_server_protocol.json");
  const bj::value requests = ReadJsonFile(out + "/ClientRequest.json");
  const bj::value notifications = ReadJsonFile(out + "/ServerNotification.json");
  const std::map<std::string, std::string> request_methods = MethodsOf(requests);
  const std::map<std::string, std::string> notification_methods = MethodsOf(notifications);
  // Definitions are looked up in the notification schema alone, for the items, records and values
  // below as well. This is a reference into notifications, as are the pointers the lambda hands
  // out.
  const bj::object& definitions = notifications.at("definitions").as_object();
  auto definition = [&](const std::string& name) -> const bj::object* {
    const bj::value* found = definitions.if_contains(name);
    return found != nullptr && found->is_object() ? &found->as_object() : nullptr;
  };

  // Requests are checked by name only, not by their parameters.
  for (const std::string& method : Strings(protocol.at("requests"))) {
    EXPECT_TRUE(request_methods.contains(method)) << "the CLI takes no request " << method;
  }
  for (const auto& [method, members] : protocol.at("notifications").as_object()) {
    const auto found = notification_methods.find(std::string(method));
    if (found == notification_methods.end()) {
      // A missing name is recorded and the loop goes on, so one run lists all of them. A missing
      // params definition, in contrast, ends the test, because there is nothing to read members
      // from.
      ADD_FAILURE() << "the CLI sends no notification " << method;
      continue;
    }
    const bj::object* params = definition(found->second);
    ASSERT_NE(params, nullptr) << method << " has no params definition " << found->second;
    const std::set<std::string> real = MembersOf(*params);
    for (const std::string& member : Strings(members)) {
      EXPECT_TRUE(real.contains(member)) << method << " params have no member " << member;
    }
  }

  // Items by their "type".
  const bj::object* thread_item = definition("ThreadItem");
  ASSERT_NE(thread_item, nullptr);
  std::map<std::string, std::set<std::string>> items;
  for (const bj::value& variant : thread_item->at("oneOf").as_array()) {
    const bj::object& shape = variant.as_object();
    for (const bj::value& type : shape.at("properties").at("type").at("enum").as_array()) {
      // A variant that lists several types gives each the same members. If a type appears in two
      // variants, the later replaces the earlier; they are not merged.
      items[std::string(type.as_string())] = MembersOf(shape);
    }
  }
  for (const auto& [type, members] : protocol.at("items").as_object()) {
    const auto found = items.find(std::string(type));
    if (found == items.end()) {
      ADD_FAILURE() << "the CLI has no item type " << type;
      continue;
    }
    for (const std::string& member : Strings(members)) {
      EXPECT_TRUE(found->second.contains(member)) << type << " items have no member " << member;
    }
  }

  for (const auto& [name, members] : protocol.at("records").as_object()) {
    const bj::object* record = definition(std::string(name));
    if (record == nullptr) {
      ADD_FAILURE() << "the CLI's schema has no record " << name;
      continue;
    }
    const std::set<std::string> real = MembersOf(*record);
    for (const std::string& member : Strings(members)) {
      EXPECT_TRUE(real.contains(member)) << name << " has no member " << member;
    }
  }
  for (const auto& [name, values] : protocol.at("values").as_object()) {
    const bj::object* record = definition(std::string(name));
    // Only a definition with a direct "enum" counts, so an enumeration the schema spells as
    // "oneOf" variants is reported as missing.
    if (record == nullptr || !record->contains("enum")) {
      ADD_FAILURE() << "the CLI's schema has no enumeration " << name;
      continue;
    }
    const std::vector<std::string> real = Strings(record->at("enum"));
    for (const std::string& value : Strings(values)) {
      EXPECT_NE(std::find(real.begin(), real.end(), value), real.end()) << name << " has no value " << value;
    }
  }
}

}  // namespace
}  // namespace drav

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/http/curl_transport.h"
#include "tests/support/grok_bot_desktop_chat.h"
#include "tests/support/grok_bot_gateway_stand_in.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "transcripts/grok_bot/grok_bot_desktop_chats.h"
#include "transcripts/grok_bot/grok_bot_gateway.h"
#include "transcripts/json_element_extensions.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

using testing_support::Base32Lower;

TEST(GrokBotGatewayTest, DescriptorsGiveTheAddressOrAReasonThatHoldsNoDescriptorText) {
  struct Case {
    std::string text;
    std::string base_url;  // empty: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"host":"0.0.0.0","port":4100,"token":"sekrit-1"})", "http://127.0.0.1:4100", ""},
      {R"({"scheme":"","host":"","port":4100,"token":"sekrit-1"})", "http://127.0.0.1:4100", ""},
      {R"({"port":4100,"token":"sekrit-1"})", "http://127.0.0.1:4100", ""},
      {R"({"host":"localhost","port":1,"token":"sekrit-1"})", "http://localhost:1", ""},
      {R"({"host":"127.3.2.1","port":1,"token":"sekrit-1"})", "http://127.3.2.1:1", ""},
      {R"({"scheme":"https","host":"bot.example","port":443,"token":"sekrit-1"})", "https://bot.example:443", ""},
      {R"({"host":"bot.example","port":80,"token":"sekrit-1"})", "",
       "gateway.json names a non-loopback host without https"},
      {R"({"scheme":"http","host":"10.0.0.5","port":80,"token":"sekrit-1"})", "",
       "gateway.json names a non-loopback host without https"},
      {R"({"host":"127.0.0.1","token":"sekrit-1"})", "", "gateway.json has no port"},
      {R"({"host":"127.0.0.1","port":"4100","token":"sekrit-1"})", "", "gateway.json has no port"},
      {R"({"host":"127.0.0.1","port":4100})", "", "gateway.json has no token"},
      {R"({"token":"sekrit-1","port":)", "", "gateway.json is not a JSON object"},
      {R"(["sekrit-1"])", "", "gateway.json is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<GrokBotGatewayAddress> address = GrokBotGateway::ParseDescriptor(c.text);
    if (c.base_url.empty()) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().message, c.error);
      EXPECT_EQ(address.error().message.find("sekrit"), std::string::npos);
    } else {
      ASSERT_TRUE(address) << address.error().message;
      EXPECT_EQ(address->base_url, c.base_url);
      EXPECT_EQ(address->token, "sekrit-1");
    }
  }
}

TEST(GrokBotGatewayTest, AgentListsAreReadInBothShapes) {
  const std::string agents = R"([{"id":"a","name":"Ada","isRunningTurn":true,"snapshotSeq":7,"updatedAt":"x"},)"
                             R"({"id":""},{"name":"no id"},5,{"id":"b","name":3,"isRunningTurn":"yes"}])";
  const std::vector<GrokBotAgent> expected = {{"a", "Ada", true, "|7|\"x\"|||true|"},
                                              {"b", "", false, "|||||\"yes\"|"}};
  for (const std::string& text : {agents, R"({"agents":)" + agents + "}"}) {
    Result<JsonDocument> document = JsonDocument::Parse(text);
    ASSERT_TRUE(document);
    Result<std::vector<GrokBotAgent>> read = GrokBotGateway::AgentsOf(*document);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, expected);
  }
  Result<JsonDocument> empty = JsonDocument::Parse("{}");
  ASSERT_TRUE(empty);
  Result<std::vector<GrokBotAgent>> none = GrokBotGateway::AgentsOf(*empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "gateway listAgents answered with no agents list");
}

class GrokBotGatewayCallTest : public testing_support::ScratchDirTest {
 protected:
  GrokBotGateway Gateway(const std::string& descriptor_path) {
    return GrokBotGateway(GrokBotFileDescriptor{descriptor_path},
                          HttpClient("gateway", std::make_shared<CurlTransport>(io_, TransportOptions{})));
  }
  boost::asio::io_context io_;
};

TEST_F(GrokBotGatewayCallTest, ANewLongChatIsReadAsFiftyPagesWithoutItsBeginning) {
  testing_support::GrokBotGatewayStandIn gateway("tok-1");
  std::vector<testing_support::GrokBotStandInEntry> entries;
  for (int32_t seq = 1; seq <= 30'000; ++seq) entries.push_back({seq, 1'000'000 + seq, "m"});
  gateway.SetChat("long", entries);
  gateway.SetChat("short", {{1, 5, "a"}, {2, 6, "b"}});
  const std::string descriptor = root_.string() + "/gateway.json";
  gateway.WriteDescriptor(descriptor);
  GrokBotGateway source = Gateway(descriptor);

  Result<GrokBotRead> fresh = testing::RunOn(io_, source.ReadSinceAsync("long", -1, {}));
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_FALSE(fresh->from_thread_start);
  EXPECT_EQ(fresh->entries.size(), 10'000u);
  EXPECT_EQ(fresh->entries.front().seq, 29'801);
  EXPECT_EQ(gateway.Calls().size(), 50u);

  // A chat sent up to seq 29,500 pages back only until it has passed it.
  Result<GrokBotRead> resumed = testing::RunOn(io_, source.ReadSinceAsync("long", 29'500, {}));
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->from_thread_start);
  EXPECT_EQ(resumed->entries.size(), 600u);

  Result<GrokBotRead> whole = testing::RunOn(io_, source.ReadSinceAsync("short", -1, {}));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->from_thread_start);
  ASSERT_EQ(whole->entries.size(), 2u);
  EXPECT_EQ(whole->entries[0].line,
            R"({"id":"entry-1","seq":1,"timestampMs":5,"kind":"message","role":"user","text":"a","agentId":"short"})");

  // A call without the bearer, or one the gateway refuses, fails the read.
  std::ofstream(descriptor) << R"({"port":)" << gateway.port() << R"(,"token":"wrong"})";
  Result<std::vector<GrokBotAgent>> refused = testing::RunOn(io_, source.ListAgentsAsync({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "gateway listAgents answered 401");
}

TEST_F(GrokBotGatewayCallTest, ACommandDescriptorRunsWithoutAShellAtMostOnceInFiveSeconds) {
  const std::string script = root_.string() + "/print-descriptor";
  const std::string runs = root_.string() + "/runs";
  std::ofstream(script)
      << "#!/bin/sh\necho run >> \"$1\"\nif [ \"$2\" = fail ]; then echo ' no access ' >&2; exit 3; fi\n"
         "printf '{\"port\":9,\"token\":\"t\"}'\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  ProcessRunner runner;
  testing_support::ManualClock clock;
  GrokBotCommandDescriptor command("  " + script + "\t" + runs + "  ", runner, clock);
  for (int i = 0; i < 3; ++i) {
    Result<std::string> text = testing::RunOn(io_, command.ReadJsonAsync({}));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, R"({"port":9,"token":"t"})");
  }
  auto run_count = [&] {
    std::ifstream in(runs);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  EXPECT_EQ(run_count(), 1);
  clock.Advance(GrokBotCommandDescriptor::kReuseFor);
  ASSERT_TRUE(testing::RunOn(io_, command.ReadJsonAsync({})));
  EXPECT_EQ(run_count(), 2);

  GrokBotCommandDescriptor failing(script + " " + runs + " fail", runner, clock);
  Result<std::string> failed = testing::RunOn(io_, failing.RunAsync({}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the Grok Bot gateway command exited 3: no access");
  GrokBotCommandDescriptor empty(" \t ", runner, clock);
  Result<std::string> nothing = testing::RunOn(io_, empty.RunAsync({}));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "the Grok Bot gateway command is empty");
}

TEST(GrokBotDesktopPathsTest, ChatFileNamesDecodeToTheirChatIds) {
  const std::string key = Base32Lower("user.transcript.replicas.chat-7");
  struct Case {
    std::string name;
    std::optional<std::string> id;
  };
  std::string upper = key;
  upper[0] = 'D';
  const std::vector<Case> cases = {
      {key + ".blob", "chat-7"},
      {Base32Lower("a.transcript.replicas.x.transcript.replicas.chat-8") + ".blob", "chat-8"},
      {upper + ".blob", std::nullopt},
      {key + "====.blob", std::nullopt},
      {Base32Lower("user.transcript.other.chat-7") + ".blob", std::nullopt},
      {Base32Lower("user.transcript.replicas.") + ".blob", std::nullopt},
      {Base32Lower("\xff\xfe.transcript.replicas.c") + ".blob", std::nullopt},
      {key, std::nullopt},
      {".blob", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(GrokBotDesktopPaths::ChatIdOf(c.name), c.id) << c.name;
}

TEST(GrokBotDesktopChatsTest, ACopyTellsWhetherItReachesTheStartOrHasRolledPastTheLastSent) {
  auto text = [](std::vector<int> seqs) {
    std::string entries;
    for (int seq : seqs) {
      if (!entries.empty()) entries += ',';
      entries += R"({"id":"e)" + std::to_string(seq) + R"(","seq":)" + std::to_string(seq) + R"(,"timestampMs":5})";
    }
    return R"({"value":{"entries":[)" + entries + "]}}";
  };
  GrokBotRead whole = GrokBotDesktopChats::ReadText(text({1, 2, 3}), "c", 1);
  EXPECT_TRUE(whole.from_thread_start);
  EXPECT_FALSE(whole.rolled_past);
  ASSERT_EQ(whole.entries.size(), 2u);
  EXPECT_EQ(whole.entries[0].seq, 2);

  GrokBotRead rolled = GrokBotDesktopChats::ReadText(text({500, 501}), "c", 300);
  EXPECT_FALSE(rolled.from_thread_start);
  EXPECT_TRUE(rolled.rolled_past);
  EXPECT_EQ(rolled.entries.size(), 2u);
  EXPECT_FALSE(GrokBotDesktopChats::ReadText(text({500, 501}), "c", -1).rolled_past);

  EXPECT_TRUE(GrokBotDesktopChats::ReadText(R"({"value":{}})", "c", -1).failed);
  EXPECT_TRUE(GrokBotDesktopChats::ReadText("{\"value\":", "c", -1).failed);
  EXPECT_TRUE(GrokBotDesktopChats::ReadText(text({}), "c", 4).from_thread_start);
}

class GrokBotDesktopStoreTest : public testing_support::ScratchDirTest {};

TEST_F(GrokBotDesktopStoreTest, ChatsAreListedFromTheStoreAndAGoneFileReadsEmpty) {
  const std::string store = GrokBotDesktopPaths::ChatStore(root_.string());
  EXPECT_EQ(store, root_.string() + "/Library/Application Support/Grok Bot/sand-client-persistence");
  fs::create_directories(store + "/nested");
  const std::string file = store + "/" + Base32Lower("k.transcript.replicas.chat-1") + ".blob";
  std::ofstream(file) << R"({"value":{"entries":[{"id":"e1","seq":1,"timestampMs":5}]}})";
  std::ofstream(store + "/nested/" + Base32Lower("k.transcript.replicas.chat-2") + ".blob") << "{}";
  std::ofstream(store + "/notes.txt") << "x";
  GrokBotDesktopChats chats(store);
  Result<std::vector<GrokBotAgent>> agents = testing_support::RunAwaitable(chats.ListAgentsAsync({}));
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].id, "chat-1");
  EXPECT_TRUE((*agents)[0].fingerprint.starts_with(std::to_string(fs::file_size(file)) + "|"));
  Result<GrokBotRead> read = testing_support::RunAwaitable(chats.ReadSinceAsync("chat-1", -1, {}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries.size(), 1u);
  Result<GrokBotRead> gone = testing_support::RunAwaitable(chats.ReadSinceAsync("chat-9", -1, {}));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, GrokBotRead::Empty());
}

}  // namespace
}  // namespace drav

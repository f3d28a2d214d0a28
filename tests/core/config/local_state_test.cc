#include "core/config/local_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/local_endpoints.h"
#include "core/config/local_intelligence.h"
#include "tests/core/config/config_test_dir.h"

namespace drav {
namespace {

constexpr char kRegistry[] = R"({
  "schema": 1,
  "active": {"id": "inst-a", "port": 5123, "server_url": "http://localhost:5123/", "version": "1.0.0"},
  "retired": [{"id": "inst-old", "port": 6000, "server_url": "http://127.0.0.1:6000"}]
})";

class LocalStateTest : public testing_support::ConfigTestDir {
 protected:
  StateRead<InstallRegistry> ReadRegistry(const std::string& text) {
    return LocalStateFiles::ReadRegistryAt(Write("local/install.json", text));
  }
  LocalRoot Root() const { return LocalRoot{dir_ + "/local", dir_}; }
};

TEST_F(LocalStateTest, MissingFileOrDirectoryIsAbsent) {
  EXPECT_EQ(LocalStateFiles::ReadRegistryAt(dir_ + "/install.json"), StateRead<InstallRegistry>(StateAbsent{}));
  EXPECT_EQ(LocalStateFiles::ReadRegistryAt(dir_ + "/no/install.json"), StateRead<InstallRegistry>(StateAbsent{}));
}

TEST_F(LocalStateTest, RegistryReadsOrIsRefusedWithReason) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;  // none: present
  };
  const std::string incomplete(LocalStateFiles::kIncomplete);
  const Case cases[] = {
      {R"({"schema": 1, "active": null, "retired": []})", std::nullopt},
      {R"({"schema": 1, "active": null})", incomplete},
      {R"({"schema": 1, "active": null, "retired": null})", incomplete},
      {R"({"schema": 1, "active": {"id": "a", "port": 1, "server_url": "u", "version": ""}, "retired": []})",
       incomplete},
      {R"({"schema": 1, "active": null, "retired": [{"id": "a", "port": 1, "server_url": "u"}]})", std::nullopt},
      {R"({"schema": 1, "active": null, "retired": [null]})", incomplete},
      {R"({"schema": 2})", std::string(LocalStateFiles::kNewerTool)},
      {R"({"active": null, "retired": []})", incomplete},
      {R"({"Schema": 1, "active": null, "retired": []})", incomplete},
      {R"({"schema": 1, "extra": true, "active": null, "retired": []})", std::nullopt},
      {"null", "it is empty"},
  };
  for (const Case& c : cases) {
    const auto read = ReadRegistry(c.text);
    if (!c.reason) {
      EXPECT_TRUE(std::holds_alternative<StatePresent<InstallRegistry>>(read)) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<StateUnreadable>(read)) << c.text;
      EXPECT_EQ(std::get<StateUnreadable>(read).reason, *c.reason) << c.text;
      EXPECT_EQ(std::get<StateUnreadable>(read).path, dir_ + "/local/install.json");
    }
  }
}

TEST_F(LocalStateTest, ParseAndSystemErrorsAreUnreadable) {
  for (const std::string text : {"", R"({"schema": 1, "active": {"port": "5123"}, "retired": []})"}) {
    const auto read = ReadRegistry(text);
    ASSERT_TRUE(std::holds_alternative<StateUnreadable>(read)) << text;
    EXPECT_NE(std::get<StateUnreadable>(read).reason, "it is empty");
  }
  std::filesystem::create_directories(dir_ + "/adir");
  EXPECT_TRUE(std::holds_alternative<StateUnreadable>(LocalStateFiles::ReadRegistryAt(dir_ + "/adir")));
}

// A FIFO as install.json once blocked start-up for good.
TEST_F(LocalStateTest, AFifoIsUnreadableAtOnce) {
  std::filesystem::create_directories(dir_ + "/local");
  const std::string path = dir_ + "/local/install.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(LocalStateFiles::ReadRegistryAt(path),
            StateRead<InstallRegistry>(StateUnreadable{path, "it is not a regular file"}));
}

TEST_F(LocalStateTest, RegistryKeepsDuplicatePortsInOrder) {
  const auto read = ReadRegistry(R"({"schema": 1, "active": null, "retired": [
      {"id": "a", "port": 1, "server_url": "u"}, {"id": "b", "port": 1, "server_url": "v", "version": "x"}]})");
  ASSERT_TRUE(std::holds_alternative<StatePresent<InstallRegistry>>(read));
  EXPECT_EQ(std::get<StatePresent<InstallRegistry>>(read).value.retired,
            (std::vector<RetiredInstallation>{{"a", 1, "u"}, {"b", 1, "v"}}));
}

TEST(LocalRootTest, Resolve) {
  EXPECT_EQ(LocalRoot::Resolve(std::nullopt, "/h").directory, "/h/.config/drav/local");
  EXPECT_EQ(LocalRoot::Resolve("   ", "/h").directory, "/h/.config/drav/local");
  EXPECT_EQ(LocalRoot::Resolve("/srv/local/", "/h").directory, "/srv/local");
  EXPECT_EQ(LocalRoot::Resolve("/srv/./x/../local", "/h").RegistryPath(), "/srv/local/install.json");
  EXPECT_EQ(LocalRoot::Resolve("rel", "/h").directory, std::filesystem::current_path().string() + "/rel");
}

TEST(LocalEndpointsTest, Classify) {
  const LocalInstallation active{"inst-a", 5123, "http://localhost:5123", "1"};
  const RetiredInstallation retired{"inst-old", 5123, "http://localhost:5123"};
  const auto registry = [](std::optional<LocalInstallation> a, std::vector<RetiredInstallation> r) {
    return LocalEndpoints(StatePresent<InstallRegistry>{InstallRegistry{std::move(a), std::move(r)}});
  };
  const LocalEndpoints on_5123 = registry(active, {});
  const LocalEndpoints on_80 = registry(LocalInstallation{"inst-80", 80, "http://localhost", "1"}, {});
  const LocalEndpoints retired_only =
      registry(LocalInstallation{"inst-b", 6000, "http://localhost:6000", "1"}, {retired});
  const LocalEndpoints both = registry(active, {retired});
  const LocalEndpoints unreadable(StateUnreadable{"/r/install.json", "broken"});
  const LocalEndpoints absent(StateAbsent{});
  struct Case {
    std::string url;
    const LocalEndpoints* endpoints;
    LocalEndpointClass expected;
  };
  const Case cases[] = {
      {"http://localhost:5123", &on_5123, LocalEndpoint{active}},
      {"http://127.0.0.1:5123/", &on_5123, LocalEndpoint{active}},
      {"http://[::1]:5123/api", &on_5123, LocalEndpoint{active}},
      {"https://localhost:5123", &on_5123, OrdinaryEndpoint{}},
      {"http://127.0.0.2:5123", &on_5123, OrdinaryEndpoint{}},
      {"http://u@localhost:5123", &on_5123, OrdinaryEndpoint{}},
      {"http://localhost:5123/?q", &on_5123, OrdinaryEndpoint{}},
      {"http://localhost:5123/#f", &on_5123, OrdinaryEndpoint{}},
      {"http://localhost", &on_80, LocalEndpoint{LocalInstallation{"inst-80", 80, "http://localhost", "1"}}},
      {"http://localhost:5123", &retired_only, RetiredEndpoint{retired}},
      {"http://localhost:5123", &both, LocalEndpoint{active}},
      {"http://localhost:5123", &unreadable,
       UndeterminedEndpoint{"the local installation registry /r/install.json cannot be read (broken)"}},
      {"https://server.example", &unreadable, OrdinaryEndpoint{}},
      {"http://localhost:5123", &absent, OrdinaryEndpoint{}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.endpoints->Classify(c.url), c.expected) << c.url;

  EXPECT_EQ(on_5123.Canonicalize("http://127.0.0.1:5123/"), "http://localhost:5123");
  EXPECT_EQ(on_5123.Canonicalize("http://[::1]:5123/api/"), "http://localhost:5123/api");
  EXPECT_EQ(on_5123.Canonicalize("https://Other.example/x/"), "https://Other.example/x/");
}

TEST(LocalDestinationTest, RefusalTexts) {
  const RetiredEndpoint retired{{"inst-old", 6000, "http://127.0.0.1:6000"}};
  EXPECT_EQ(LocalDestination::Refusal(std::nullopt, LocalEndpointClass(retired)),
            "http://127.0.0.1:6000 belonged to the local installation inst-old, which was removed with drav local "
            "uninstall --purge; nothing is sent to it. Point the profile at a server with drav setup.");
  EXPECT_EQ(LocalDestination::Refusal("http://localhost:6000", LocalEndpointClass(UndeterminedEndpoint{"why"})),
            "Cannot tell whether http://localhost:6000 is the local installation, so nothing is sent to it: why.");
  EXPECT_EQ(LocalDestination::Refusal("u", LocalEndpointClass(OrdinaryEndpoint{})), std::nullopt);
  EXPECT_EQ(LocalDestination::Refusal("u", std::nullopt), std::nullopt);
}

TEST_F(LocalStateTest, TargetRefusalReadsTheRegistryForLoopbackTargets) {
  Write("local/install.json", kRegistry);
  const LocalRoot root = Root();
  EXPECT_EQ(LocalDestination::Refusal("ws://localhost:6000/hub", root, std::nullopt, std::nullopt),
            "http://localhost:6000 belonged to the local installation inst-old, which was removed with drav local "
            "uninstall --purge; nothing is sent to it. Point the profile at a server with drav setup.");
  EXPECT_EQ(LocalDestination::Refusal("wss://localhost:6000/hub", root, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(LocalDestination::Refusal("/api/relative", root, std::nullopt, std::nullopt), std::nullopt);
  const Result<void> checked = LocalDestination::Check("http://127.0.0.1:6000/api", root, std::nullopt, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, LocalDestination::kRefused);
  EXPECT_EQ(checked.error().message, *LocalDestination::Refusal("http://127.0.0.1:6000/api", root, std::nullopt,
                                                                std::nullopt));

  // A remote target never touches the registry, even an unreadable one.
  Write("local/install.json", "{broken");
  EXPECT_EQ(LocalDestination::Refusal("https://server.example/api", root, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_NE(LocalDestination::Refusal("http://localhost:6000/api", root, std::nullopt, std::nullopt), std::nullopt);
}

TEST(LocalDestinationTest, TargetRefusalWithoutRootComparesOrigins) {
  const std::optional<std::string> text = "refused";
  EXPECT_EQ(LocalDestination::Refusal("HTTP://LOCALHOST:6000/x", std::nullopt, "http://localhost:6000/", text), text);
  EXPECT_EQ(LocalDestination::Refusal("ws://localhost:6000/hub", std::nullopt, "http://localhost:6000", text), text);
  EXPECT_EQ(LocalDestination::Refusal("http://localhost:6001/x", std::nullopt, "http://localhost:6000", text),
            std::nullopt);
  EXPECT_EQ(LocalDestination::Refusal("http://localhost:6000/x", std::nullopt, "not a url", text), std::nullopt);
  EXPECT_EQ(LocalDestination::Refusal("http://localhost:6000/x", std::nullopt, "http://localhost:6000", std::nullopt),
            std::nullopt);
}

TEST_F(LocalStateTest, IntelligenceGate) {
  const ConfigRoot config_root(dir_ + "/config");
  const LocalIntelligenceGate gate = LocalIntelligenceGate::For(config_root, Root());
  EXPECT_TRUE(gate.Allows("https://server.example"));  // no files at all

  Write("local/install.json", kRegistry);
  struct Case {
    std::optional<std::string> document;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {R"({"installation_id": "inst-a", "mode": "provider"})", true},
      {R"({"installation_id": "inst-a", "mode": "local_agent"})", true},
      {R"({"installation_id": "inst-a", "mode": "Provider"})", false},
      {R"({"installation_id": "inst-a", "mode": null})", false},
      {R"({"installation_id": "inst-a", "mode": "none"})", false},
      {R"({"installation_id": "other", "mode": "provider"})", false},
      {R"({"installation_id": "inst-a", "mode": 3})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(config_root.Path("local-intelligence-v1.json"));
    if (c.document) Write("config/local-intelligence-v1.json", *c.document);
    EXPECT_EQ(gate.Allows("http://localhost:5123"), c.allowed) << c.document.value_or("(no file)");
    EXPECT_FALSE(gate.Allows("http://localhost:6000"));  // retired, whatever the document says
    EXPECT_TRUE(gate.Allows("https://server.example"));
  }
  EXPECT_EQ(LocalIntelligenceRecord::For(config_root, "x"), (LocalIntelligenceRecord{"x", std::nullopt}));
}

}  // namespace
}  // namespace drav

/*
 * Follows a model choice from an agent's session result to the request that sets it: JSON is read
 * into a list of models, the requested text is resolved to an id of that list, and the id goes to
 * a scripted agent. The last two tests cover a catalog that keeps reported models on disk, one
 * JSON file a vendor. Tables of cases are run in loops that print the case's name or input on
 * failure. The selector's cases share one agent and its growing list of received lines, so each
 * case depends on the bookkeeping of those before it.
 */
#include "daemon/acp/acp_model_selection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "tests/daemon/acp/scripted_acp_agent.h"
#include "tests/support/captured_log.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

// Bad JSON marks the test as failed but does not stop it: the caller gets a default element and
// the remaining cases still run.
json::JsonElement ModelSelectionJson(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::JsonElement();
}

// Flattening the list lets one comparison check ids, names, order and length together. A model
// without a name shows as "-", so {"modelId":"m2"} gives "m2=-;".
std::string ModelsText(const std::vector<AcpSessionModel>& models) {
  std::string text;
  for (const AcpSessionModel& m : models) text += m.id + "=" + m.name.value_or("-") + ";";
  return text;
}

// The list and the current model are extracted by separate calls on the same result. An entry
// without a modelId is dropped and its neighbours stay; a result with nothing usable gives an
// empty list and no current model, not an error.
TEST(AcpSessionModelListTest, ModelsComeFromTheModelsObjectElseTheModelOption) {
  struct Case {
    const char* name;
    std::string result;
    std::string models;
    std::optional<std::string> current;
  };
  const std::vector<Case> cases = {
      {"models object",
       R"({"sessionId":"s","models":{"currentModelId":"m2","availableModels":[{"modelId":"m1","name":"One"},{"modelId":"m2"},{"name":"no id"}]}})",
       "m1=One;m2=-;", "m2"},
      {"config option named model",
       R"({"configOptions":[{"id":"mode","currentValue":"x","options":[{"value":"x"}]},{"id":"model","currentValue":"b","options":[{"value":"a","name":"A"},{"value":"b","extra":{"k":1}}]}]})",
       "a=A;b=-;", "b"},
      {"empty available list falls back to the option",
       R"({"models":{"availableModels":[]},"configOptions":[{"id":"model","options":[{"value":"a"}]}]})", "a=-;",
       std::nullopt},
      {"a model option that does not read is skipped alone",
       R"({"configOptions":[{"id":"model","currentValue":true},{"id":"model","currentValue":"c","options":[{"value":"c"}]}]})",
       "c=-;", "c"},
      {"neither", R"({"sessionId":"s"})", "", std::nullopt},
      {"not an object", R"([1,2])", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const json::JsonElement result = ModelSelectionJson(c.result);
    EXPECT_EQ(ModelsText(AcpSessionModelList::Extract(result)), c.models) << c.name;
    EXPECT_EQ(AcpSessionModelList::ExtractCurrentModel(result), c.current) << c.name;
  }
}

TEST(AcpModelResolverTest, EqualIdThenIdPrefixThenNameFragmentIgnoringCase) {
  // The order matters here. "gpt-5-codex" stands before "GPT-5" and "x-sonnet" before
  // "sonnet-4.5", so a resolver that took the first model matching in whatever way would return
  // the wrong id for "gpt-5" and "sonnet". Sorting this list would take that check away.
  const std::vector<AcpSessionModel> models = {
      {"claude-opus-4", "Opus"},          {"gpt-5-codex", "GPT 5 Codex"}, {"x-sonnet", "Sonnet fast"},
      {"sonnet-4.5", "Claude Sonnet 4.5"}, {"GPT-5", "GPT five"}, {"mistral-Ölmodell", "Größtes Modell"},
  };
  struct Case {
    std::string requested;
    std::optional<std::string> expected;
  };
  // A result is spelled as in the model's own id, whatever the case of the request. Blank requests
  // need their own rule, since an empty string is a prefix of every id and would otherwise pick
  // the first model.
  const std::vector<Case> cases = {
      {"gpt-5", "GPT-5"},                // equal ignoring case wins over an earlier prefix match
      {"sonnet", "sonnet-4.5"},          // an id prefix wins over an earlier id that only contains it
      {"OPUS", "claude-opus-4"},         // by name, the model's own id
      {"fast", "x-sonnet"},              // name fragment
      {"gemini", std::nullopt},          // nothing
      {"   ", std::nullopt},             // blank
      {"", std::nullopt},
      {"\u3000", std::nullopt},            // Unicode white space is blank too
      {" gpt-5", std::nullopt},          // not trimmed
      {"MISTRAL-ölmodell", "mistral-Ölmodell"},  // case ignored beyond ASCII
      {"GRÖSSTES", std::nullopt},        // simple mapping: ß is not SS
      {"grÖßtes", "mistral-Ölmodell"},   // a name fragment in another case
  };
  for (const Case& c : cases) EXPECT_EQ(AcpModelResolver::Resolve(c.requested, models), c.expected) << c.requested;
  EXPECT_EQ(AcpModelResolver::Resolve("gpt", {}), std::nullopt);
}

// The current model is "auto" while the list spells it "Auto". The case asking for "AUTO" expects
// "Auto", which shows that the id sent is taken from the list and not from the request or
// currentModelId.
constexpr std::string_view kSessionResult =
    R"({"sessionId":"s1","models":{"currentModelId":"auto","availableModels":[{"modelId":"Auto","name":"Automatic"},{"modelId":"broken","name":"Broken"},{"modelId":"gpt-5","name":"GPT 5"}]}})";

// A refusal by the agent, a request without a match, no request and no hook all end as a
// successful result holding no id. Only the first two of these leave a warning, and only the
// refusal has sent a line to the agent.
TEST(AcpModelSelectorTest, SelectorsSendTheResolvedIdAndNeverFailTheSession) {
  struct Case {
    const char* name;
    std::optional<AcpModelHook> hook;
    std::optional<std::string> requested;
    std::optional<std::string> selected;
    std::vector<std::string> sent;
    // An empty text means that no warning may be logged; otherwise exactly one is expected, and
    // the log must contain this text.
    const char* warning;
  };
  // One case a row.
  // clang-format off
  const std::vector<Case> cases = {
      {"set model, the model's own letter case", AcpModelHook::kSetModel, "AUTO", "Auto",
       {R"({"id":1,"method":"session/set_model","params":{"sessionId":"s1","modelId":"Auto"},"jsonrpc":"2.0"})"}, ""},
      {"config option", AcpModelHook::kConfigOption, "gpt", "gpt-5",
       {R"({"id":1,"method":"session/set_config_option","params":{"sessionId":"s1","configId":"model","value":"gpt-5"},"jsonrpc":"2.0"})"},
       ""},
      {"agent refuses", AcpModelHook::kSetModel, "broken", std::nullopt,
       {R"({"id":1,"method":"session/set_model","params":{"sessionId":"s1","modelId":"broken"},"jsonrpc":"2.0"})"},
       "ACP: session/set_model failed for model 'broken'; continuing with the vendor's default model."},
      {"agent refuses the option", AcpModelHook::kConfigOption, "Broken", std::nullopt,
       {R"({"id":1,"method":"session/set_config_option","params":{"sessionId":"s1","configId":"model","value":"broken"},"jsonrpc":"2.0"})"},
       "ACP: session/set_config_option failed for model 'broken'; continuing with the vendor's default model."},
      {"no match", AcpModelHook::kSetModel, "gemini", std::nullopt, {},
       "ACP: requested model 'gemini' was not found in session/new's selectable-model list; continuing with the "
       "vendor's default model."},
      {"nothing requested", AcpModelHook::kSetModel, std::nullopt, std::nullopt, {}, ""},
      {"no hook", std::nullopt, "gpt-5", std::nullopt, {}, ""},
  };
  // clang-format on
  testing_support::ScriptedAcpAgent agent;
  size_t seen = 0;  // lines the agent had received before the case
  for (const Case& c : cases) {
    // The capture is made anew for each case so that the count of warnings below belongs to this
    // case alone.
    testing_support::CapturedLog log;
    auto selected =
        agent.Await(TrySelectModelAsync(c.hook, agent.connection(), "s1", ModelSelectionJson(kSessionResult),
                                        c.requested, Logger("test.acp.model"), {}));
    // Three layers are unwrapped in turn: whether the call finished, whether it gave a result or
    // an error, and the selected id, which may be absent. The asserts guard the dereferences that
    // follow.
    ASSERT_TRUE(selected.has_value()) << c.name;
    ASSERT_TRUE(selected->has_value()) << c.name << ": " << selected->error().message;
    EXPECT_EQ(**selected, c.selected) << c.name;
    // Our ids go on counting across the cases; compare the lines without them.
    const std::vector<std::string> received = agent.Received();
    // After the first case one line has been received and seen becomes 2, because asking for the
    // list adds a line of its own. The second case then finds three lines and compares only the
    // one at index 2. A case that sends nothing finds exactly seen lines, which leaves an empty
    // list.
    std::vector<std::string> sent(received.begin() + static_cast<std::ptrdiff_t>(seen), received.end());
    seen = received.size() + 1;  // and the "received" request itself
    // The id is the first member, so cutting at the first comma turns {"id":1,"method":... into
    // ,"method":... on both sides. A line without a comma would make substr throw.
    for (std::string& line : sent) line = line.substr(line.find(','));
    std::vector<std::string> expected = c.sent;
    for (std::string& line : expected) line = line.substr(line.find(','));
    EXPECT_EQ(sent, expected) << c.name;
    int warnings = 0;
    for (const auto& entry : log.Entries()) warnings += entry.level == LogLevel::kWarning ? 1 : 0;
    EXPECT_EQ(warnings, *c.warning == '\0' ? 0 : 1) << c.name;
    if (*c.warning != '\0') EXPECT_TRUE(log.Contains(c.warning)) << c.name;
  }
}

// A refusal is swallowed with a warning, but a cancellation must come back as an error, so that
// the caller can tell it from a session that goes on with the default model.
TEST(AcpModelSelectorTest, CancellationReachesTheCaller) {
  testing_support::ScriptedAcpAgent agent;
  CancelSource cancel;
  // Empty until the coroutine finishes, which lets the test tell a call still waiting from one
  // that has ended. The coroutine writes to it by reference, so it has to outlive the call.
  std::optional<Result<std::optional<std::string>>> outcome;
  // The agent never answers a change to "silent", so only the cancellation ends it.
  boost::asio::co_spawn(
      agent.io(),
      [&]() -> boost::asio::awaitable<void> {
        outcome =
            co_await TrySelectModelAsync(AcpModelHook::kSetModel, agent.connection(), "s1",
                                         ModelSelectionJson(R"({"models":{"availableModels":[{"modelId":"silent"}]}})"),
                                         "silent", Logger("test.acp.model"), cancel.Token());
      },
      testing_support::FailTestOnException{"select"});
  // The agent answers in order, so the change was written once this returns.
  EXPECT_EQ(agent.Received().size(), 1u);
  // Still empty although the change was sent: the call is waiting for its answer, so what ends it
  // below is the cancellation.
  EXPECT_FALSE(outcome.has_value());
  cancel.Cancel();
  ASSERT_TRUE(testing_support::WaitFor([&] { return outcome.has_value(); }, &agent.io()));
  // The wait above looked at the outer optional; this looks at the Result inside it, which must
  // hold an error.
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().IsCancelled());
}

// Folds the three outcomes into one text, so that a failed comparison prints the error's message
// and not just a mismatch.
std::string CatalogRecordOutcome(const Result<bool>& written) {
  if (!written) return "error: " + written.error().message;
  return *written ? "true" : "false";
}

// Replacing a file by a new one gives the path another inode, so equal numbers before and after
// show that the file was not replaced. A failed stat gives 0.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ReportedModelCatalogTest, RecordsADistinctListOnceAsAnOwnerOnlyIndentedFile) {
  testing_support::TempDir dir;
  const ReportedModelCatalog catalog(dir / "reported-models");
  const std::string path = catalog.PathFor("cursor");
  EXPECT_EQ(path, dir / "reported-models/cursor.json");

  // One entry has a blank id and the other none, so nothing is left to record. That is reported as
  // false, not as an error, and no file is created.
  EXPECT_EQ(CatalogRecordOutcome(catalog.Record("cursor", {{"  ", "x"}, {std::nullopt, "y"}})), "false");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Four entries come down to two: the second "a" is dropped and the first keeps its label "A",
  // the blank id is dropped, and "b" takes its id as its label.
  const std::vector<AvailableModelDto> models = {{"a", "A"}, {"a", "dup"}, {" ", "x"}, {"b", std::nullopt}};
  ASSERT_EQ(CatalogRecordOutcome(catalog.Record("cursor", models)), "true");
  EXPECT_EQ(testing_support::ReadText(path),
            "{\n  \"models\": [\n    {\n      \"value\": \"a\",\n      \"label\": \"A\"\n    },\n    {\n"
            "      \"value\": \"b\",\n      \"label\": \"b\"\n    }\n  ]\n}");
  EXPECT_EQ(testing_support::ModeBits(path) & 0777, 0600u);
  EXPECT_EQ(catalog.Read("cursor"), (std::vector<VendorModelOption>{{"a", "A"}, {"b", "b"}}));

  // The same list again is not rewritten; a different one is.
  const ino_t first = InodeOf(path);
  EXPECT_EQ(CatalogRecordOutcome(catalog.Record("cursor", models)), "false");
  EXPECT_EQ(InodeOf(path), first);
  // The order is part of the list: the same two models the other way round count as a change and
  // are written in the new order.
  EXPECT_EQ(CatalogRecordOutcome(catalog.Record("cursor", {{"b", std::nullopt}, {"a", "A"}})), "true");
  EXPECT_EQ(catalog.Read("cursor"), (std::vector<VendorModelOption>{{"b", "b"}, {"a", "A"}}));
}

TEST(ReportedModelCatalogTest, ReadsWhatItCanAndNothingFromABadFile) {
  testing_support::TempDir dir;
  const ReportedModelCatalog catalog(dir.path());
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::vector<VendorModelOption>> expected;
  };
  // An unusable file reads as no value, never as an empty list. Single bad entries are skipped
  // only while a usable one remains, as "skip" is between "a" and "b".
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"not JSON", "{\"models\": [", std::nullopt},
      {"no models array", R"({"models":{"value":"a"}})", std::nullopt},
      {"empty array", R"({"models":[]})", std::nullopt},
      {"only unusable entries", R"({"models":[1,{"value":""},{"value":3},{"label":"L"}]})", std::nullopt},
      {"label missing or blank becomes the value",
       R"({"models":[{"value":"a"},"skip",{"value":"b","label":""},{"value":"c","label":"C"}]})",
       std::vector<VendorModelOption>{{"a", "a"}, {"b", "b"}, {"c", "C"}}},
  };
  for (const Case& c : cases) {
    // Clears the file of the case before, so that a case without a file finds none wherever it
    // stands in the table. Removing a path that does not exist is no error.
    std::filesystem::remove(catalog.PathFor("gemini"));
    if (c.file) testing_support::WriteText(catalog.PathFor("gemini"), *c.file);
    EXPECT_EQ(catalog.Read("gemini"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace drav

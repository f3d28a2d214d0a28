/*
 * Pins how the Codex transport is chosen, from version parsing up to a whole read of the settings.
 * The version rules are tested on plain strings, then Resolve with a scripted version probe, then
 * Read with scripted settings as well, and last Read over a real experimental.json. Read loads the
 * settings, resolves them, loads them again and starts over if the switch changed meanwhile. The
 * fakes count their calls, so the tests can tell a result reached without a probe from the same
 * result reached with one.
 */
#include "daemon/config/codex_transport_resolution.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/config/codex_transport_decision.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using Semver = CodexTransportDecision::Semver;

constexpr std::string_view kSwitch = ExperimentalFeatures::kAppServerTransport;

// The leading true marks the settings as readable, and the empty last field means there is no
// problem to report.
ExperimentalSettingsRead Switches(std::map<std::string, bool> features) { return {true, std::move(features), {}}; }
ExperimentalSettingsRead SwitchedOn() { return Switches({{std::string(kSwitch), true}}); }
ExperimentalSettingsRead SwitchedOff() { return Switches({{std::string(kSwitch), false}}); }
// The problem is optional because a failed load may come without a text, and the handler must
// still get one then.
ExperimentalSettingsRead Unreadable(std::optional<std::string> problem) { return {false, {}, std::move(problem)}; }

// A version provider that counts its calls and answers from a list (the last
// answer repeats).
struct FakeVersion {
  std::vector<std::optional<std::string>> answers;
  int calls = 0;

  // The lambda holds this, so the fake must outlive the provider, and copies of the provider share
  // one counter.
  CodexTransportResolution::VersionProvider Provider() {
    return [this]() -> std::optional<std::string> {
      // The index is the count before this call, capped at the last entry: with two answers the
      // third call has calls = 2 and gets entry 1. The list needs at least one entry, since size()
      // - 1 wraps around on an empty one.
      const size_t index = std::min<size_t>(calls++, answers.size() - 1);
      return answers[index];
    };
  }
};

// A settings reader that answers from a list, the last answer repeating.
struct FakeSettings {
  std::vector<ExperimentalSettingsRead> answers;
  int calls = 0;

  CodexTransportResolution::SettingsReader Reader() {
    return [this] { return answers[std::min<size_t>(calls++, answers.size() - 1)]; };
  }
};

// The handler's own result carries the problem as its inactive reason, so a test can see that Read
// hands back what the handler returned. The vector is held by reference and must outlive the
// handler.
CodexTransportResolution::UnreadableHandler RecordingHandler(std::vector<std::string>& problems) {
  return [&problems](const std::string& problem) {
    problems.push_back(problem);
    return CodexTransportResolution{.generation = 1, .inactive_reason = problem};
  };
}

TEST(CodexTransportDecisionTest, ParseSemverTakesTheFirstPieceThatIsAVersion) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<Semver> expected;
  };
  // Text is split at whitespace and the first piece that is a whole version wins. 2147483647 is
  // the largest number accepted, so a piece starting with 2147483648 is passed over and 0.150.2 is
  // taken instead. A missing patch counts as 0, while four parts, a suffix or a lone number
  // disqualify the piece.
  const Case cases[] = {
      {"codex-cli 0.146.0", Semver{0, 146, 0}},
      {"0.145.9", Semver{0, 145, 9}},
      {"0.146", Semver{0, 146, 0}},
      {"v0.147.1", Semver{0, 147, 1}},
      {"V0.147.1", Semver{0, 147, 1}},
      {"vV1.0.0", Semver{1, 0, 0}},
      {"codex\t0.150.2\r\n", Semver{0, 150, 2}},
      {"007.08.09", Semver{7, 8, 9}},
      {"2147483647.0", Semver{2147483647, 0, 0}},
      // Pieces that are not versions are skipped.
      {"codex 2147483648.1.0 0.150.2", Semver{0, 150, 2}},
      {"build 1.2.3.4 then 1.2", Semver{1, 2, 0}},
      {"0.146.0-alpha.1", std::nullopt},
      {"1", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1.2", std::nullopt},
      {"+1.2", std::nullopt},
      {"1.x", std::nullopt},
      {"\xd9\xa1.\xd9\xa2", std::nullopt},  // Arabic-Indic digits
      {"codex-cli", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexTransportDecision::ParseSemver(c.text), c.expected) << c.text.value_or("<none>");
  }
}

TEST(CodexTransportDecisionTest, MeetsFloorComparesMajorMinorPatch) {
  struct Case {
    std::optional<std::string_view> version;
    bool meets;
  };
  // Parts are compared as numbers from the left: 0.1460.0 passes because 1460 is above 146, and
  // 0.99.999 fails because 99 is below it whatever the patch says. Text that does not parse never
  // meets the floor, which is why 0.146.0-beta fails.
  const Case cases[] = {
      {"codex-cli 0.146.0", true}, {"0.145.9", false}, {"0.146", true},     {"v0.147.1", true},
      {"V0.147.1", true},          {"1.0.0", true},    {"0.99.999", false}, {"0.1460.0", true},
      {"0.146.0-beta", false},     {"garbage", false}, {"", false},         {std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexTransportDecision::MeetsFloor(c.version), c.meets) << c.version.value_or("<none>");
  }
  EXPECT_TRUE(CodexTransportDecision::AllDigits("0123456789"));
  EXPECT_FALSE(CodexTransportDecision::AllDigits("12a"));
  EXPECT_FALSE(CodexTransportDecision::AllDigits("-1"));
}

TEST(CodexTransportResolutionTest, ResolveJoinsTheSwitchWithTheVersionFloor) {
  struct Case {
    std::string name;
    bool switch_on;
    bool by_default;
    std::optional<std::string> version;
    CodexTransportResolution expected;
  };
  // The expected values are generation, switch, version, active, inactive reason and default, in
  // that order. A version that is too old stays in the result next to the reason, while an
  // unreadable one leaves the version unset.
  const Case cases[] = {
      {"switch on, new enough",
       true,
       false,
       "codex-cli 0.146.0",
       {7, true, "codex-cli 0.146.0", true, std::nullopt, false}},
      {"switch on, too old",
       true,
       false,
       "0.145.9",
       {7, true, "0.145.9", false, "Codex 0.145.9 is below 0.146.0", false}},
      {"default, no version",
       false,
       true,
       std::nullopt,
       {7, false, std::nullopt, false, "Codex version could not be read", true}},
      {"default, new enough", false, true, "1.0.0", {7, false, "1.0.0", true, std::nullopt, true}},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps the count of one probe per resolve from adding up over the
    // table.
    FakeVersion version{{c.version}};
    EXPECT_EQ(CodexTransportResolution::Resolve(7, c.switch_on, version.Provider(), c.by_default), c.expected)
        << c.name;
    EXPECT_EQ(version.calls, 1) << c.name;
  }

  // With both the switch and the default off there is nothing to decide, so the version must not
  // be asked for and only the generation differs from an empty result.
  FakeVersion untouched{{"0.146.0"}};
  EXPECT_EQ(CodexTransportResolution::Resolve(3, false, untouched.Provider(), false),
            CodexTransportResolution{.generation = 3});
  EXPECT_EQ(untouched.calls, 0);
}

TEST(CodexTransportResolutionTest, ComputedMembersFollowActive) {
  FakeVersion old{{"0.145.9"}};
  // The switch is on but 0.145.9 is below the floor, so the result is inactive and falls back to
  // the pty names, yet it still counts as probed.
  const CodexTransportResolution inactive = CodexTransportResolution::Resolve(1, true, old.Provider(), false);
  EXPECT_EQ(inactive.InteractiveTransport(), "pty");
  EXPECT_EQ(inactive.LauncherPolicyVersion(), "codex-unattended-v1");
  EXPECT_TRUE(inactive.Probed());

  const CodexTransportResolution active{.generation = 2, .cli_version = "0.146.0", .active = true, .by_default = true};
  EXPECT_EQ(active.InteractiveTransport(), "app-server");
  EXPECT_EQ(active.LauncherPolicyVersion(), "codex-appserver-unattended-v2");
  EXPECT_TRUE(active.Probed());
  EXPECT_FALSE(CodexTransportResolution{}.Probed());
}

TEST(CodexTransportResolutionTest, SwitchOfReadsPresenceAndValue) {
  struct Case {
    std::string name;
    ExperimentalSettingsRead read;
    bool by_default;
    CodexTransportResolution::Switch expected;
  };
  // The expected pair is the switch, then the default. An entry of either value overrides the
  // default, so at most one of the two is true. Unreadable settings turn both off, even though the
  // map in that case holds a true entry.
  const Case cases[] = {
      {"no entry, default on", Switches({}), true, {false, true}},
      {"no entry, default off", Switches({}), false, {false, false}},
      {"other switches only", Switches({{"chat-marks", true}}), true, {false, true}},
      {"switch on, default on", SwitchedOn(), true, {true, false}},
      {"switch on, default off", SwitchedOn(), false, {true, false}},
      {"explicit false clears the default", SwitchedOff(), true, {false, false}},
      {"unreadable", {false, {{std::string(kSwitch), true}}, "broken"}, true, {false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexTransportResolution::SwitchOf(c.read, c.by_default), c.expected) << c.name;
  }
}

TEST(CodexTransportResolutionTest, ExplicitFalseWithDefaultOnIsOffWithoutProbing) {
  FakeSettings settings{{SwitchedOff()}};
  FakeVersion version{{"0.146.0"}};
  std::vector<std::string> problems;
  const CodexTransportResolution result = CodexTransportResolution::Read(
      1, settings.Reader(), version.Provider(), RecordingHandler(problems), /*by_default=*/true);
  EXPECT_EQ(result, CodexTransportResolution{.generation = 1});
  EXPECT_EQ(version.calls, 0);
  // The settings are loaded a second time to confirm the first answer even when no probe took
  // place in between.
  EXPECT_EQ(settings.calls, 2);
  EXPECT_TRUE(problems.empty());
}

TEST(CodexTransportResolutionTest, ReadResolvesAgainWhenTheSwitchFlipsDuringTheProbe) {
  // Read on, probe, check sees off: the second attempt reads off and stands.
  FakeSettings settings{{SwitchedOn(), SwitchedOff()}};
  FakeVersion version{{"0.146.0"}};
  std::vector<std::string> problems;
  const CodexTransportResolution result =
      CodexTransportResolution::Read(4, settings.Reader(), version.Provider(), RecordingHandler(problems), false);
  EXPECT_EQ(result, CodexTransportResolution{.generation = 4});
  // Two attempts of two loads each: on and off in the first, then off and the repeated off in the
  // second. Only the first attempt had the switch on, hence the single probe.
  EXPECT_EQ(settings.calls, 4);
  EXPECT_EQ(version.calls, 1);
}

TEST(CodexTransportResolutionTest, ReadGivesUpAfterFiveAttemptsWithTheLastResult) {
  FakeSettings settings;
  // Even loads say on and odd ones off, so each attempt starts with on and is contradicted by its
  // own check. Twenty entries are more than Read uses, so the repeating last answer cannot settle
  // the loop by accident.
  for (int i = 0; i < 20; ++i) settings.answers.push_back(i % 2 == 0 ? SwitchedOn() : SwitchedOff());
  FakeVersion version{{"0.146.0", "0.146.1", "0.146.2", "0.146.3", "0.146.4", "0.146.5"}};
  std::vector<std::string> problems;
  const CodexTransportResolution result =
      CodexTransportResolution::Read(1, settings.Reader(), version.Provider(), RecordingHandler(problems), false);
  // The fifth attempt makes the fifth probe, which answers 0.146.4. The list goes on to 0.146.5 so
  // that one attempt too many would show up in the version.
  EXPECT_EQ(result, (CodexTransportResolution{1, true, "0.146.4", true, std::nullopt, false}));
  EXPECT_EQ(version.calls, 5);
  EXPECT_EQ(settings.calls, 10);
}

TEST(CodexTransportResolutionTest, UnreadableSettingsGoToTheHandler) {
  struct Case {
    std::string name;
    std::vector<ExperimentalSettingsRead> reads;
    std::string problem;
    int probes;
  };
  // Either load of an attempt can fail. In the last case the loads on and off disagree after one
  // probe, and the third load, which opens the second attempt, is the unreadable one. A missing
  // problem text is replaced by a general one.
  const Case cases[] = {
      {"with a problem", {Unreadable("experimental.json is empty")}, "experimental.json is empty", 0},
      {"without a problem", {Unreadable(std::nullopt)}, "experimental.json could not be read", 0},
      {"unreadable after the probe", {SwitchedOn(), Unreadable("gone")}, "gone", 1},
      {"unreadable on the second attempt", {SwitchedOn(), SwitchedOff(), Unreadable("late")}, "late", 1},
  };
  for (const Case& c : cases) {
    FakeSettings settings{c.reads};
    FakeVersion version{{"0.146.0"}};
    std::vector<std::string> problems;
    const CodexTransportResolution result =
        CodexTransportResolution::Read(1, settings.Reader(), version.Provider(), RecordingHandler(problems), true);
    EXPECT_EQ(problems, std::vector<std::string>{c.problem}) << c.name;
    // The handler's result stands alone: a version probed before the failure does not appear in
    // it.
    EXPECT_EQ(result, (CodexTransportResolution{.generation = 1, .inactive_reason = c.problem})) << c.name;
    EXPECT_EQ(version.calls, c.probes) << c.name;
  }
}

class CodexTransportResolutionFileTest : public testing_support::ScratchDirTest {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next load. Opening it again truncates the file, which lets a test replace the settings.
  void WriteSettings(const std::string& text) { std::ofstream(root_ / "experimental.json") << text; }

  // The default is off here, so an active result can only come from the switch in the file.
  CodexTransportResolution ReadFromFile(std::vector<std::string>& problems) {
    const ExperimentalSettingsStore store(ConfigRoot(root_.string()));
    return CodexTransportResolution::Read(
        1, [&] { return store.Load("default"); }, [] { return std::optional<std::string>("codex-cli 0.146.0"); },
        RecordingHandler(problems), false);
  }
};

TEST_F(CodexTransportResolutionFileTest, ReadsTheProfileSwitchFromExperimentalJson) {
  std::vector<std::string> problems;
  WriteSettings(R"({"default": {"codex-app-server": true}})");
  EXPECT_EQ(ReadFromFile(problems),
            (CodexTransportResolution{1, true, "codex-cli 0.146.0", true, std::nullopt, false}));

  WriteSettings("{not json");
  ReadFromFile(problems);
  // Exactly one report means that Read stops at the first unreadable load instead of trying again.
  // The assertion also guards the access to the first entry below.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("experimental.json is not valid JSON: ")) << problems[0];
}

TEST(CodexTransportResolutionTest, SameStateAsIgnoresOnlyTheGeneration) {
  const CodexTransportResolution first{1, true, "0.145.9", false, "Codex 0.145.9 is below 0.146.0", false};
  CodexTransportResolution later = first;
  // Generation 9 against 1 leaves the state the same, but equality covers the generation too, so
  // the two still compare unequal.
  later.generation = 9;
  EXPECT_TRUE(first.SameStateAs(later));
  EXPECT_NE(first, later);

  // This copy and the next start from the later generation and change one more member each, so a
  // false answer is down to that member.
  CodexTransportResolution upgraded = later;
  upgraded.cli_version = "0.146.0";
  EXPECT_FALSE(first.SameStateAs(upgraded));
  CodexTransportResolution defaulted = later;
  defaulted.by_default = true;
  EXPECT_FALSE(first.SameStateAs(defaulted));
}

TEST(CodexTransportResolutionTest, TextFormNamesTheTypeAndNineMembers) {
  std::ostringstream inactive;
  inactive << CodexTransportResolution{3, true, "0.145.9", false, "Codex 0.145.9 is below 0.146.0", false};
  // The computed members are printed after the stored ones, and flags are written as True and
  // False.
  EXPECT_EQ(inactive.str(),
            "CodexTransportResolution { Generation = 3, SwitchOn = True, CliVersion = 0.145.9, Active = False, "
            "InactiveReason = Codex 0.145.9 is below 0.146.0, ByDefault = False, InteractiveTransport = pty, "
            "LauncherPolicyVersion = codex-unattended-v1, Probed = True }");
  std::ostringstream initial;
  initial << CodexTransportResolution{};
  // An unset optional prints as nothing, leaving the space and the comma around it in place.
  EXPECT_EQ(initial.str(),
            "CodexTransportResolution { Generation = 0, SwitchOn = False, CliVersion = , Active = False, "
            "InactiveReason = , ByDefault = False, InteractiveTransport = pty, "
            "LauncherPolicyVersion = codex-unattended-v1, Probed = False }");
}

}  // namespace
}  // namespace drav

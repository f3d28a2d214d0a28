/*
 * Finds out which agent tools are present on a machine and whether the hooks are wired into them,
 * and builds the registry that holds one member for each. A member takes its folders from the
 * user's home and from environment variables, then answers from those paths and from the probes
 * passed in. FromLookup creates the Gemini member first, gathers it with the home and the lookup
 * in MemberSources, and runs the maker of each row in kMembers. The table's order is the harness
 * order and is checked at compile time.
 */
#include "core/harness/vendor_tables/vendor_harnesses.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "core/base/ascii_text.h"
#include "core/base/environment_lookup.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/claude/claude_harness.h"
#include "core/harness/codex/codex_harness.h"
#include "core/harness/desktop_cli.h"
#include "core/harness/harness_registry.h"
#include "core/harness/hooks_json.h"
#include "core/harness/opencode/opencode_harness.h"
#include "core/harness/vendor_tables/vendor_hooks.h"

namespace drav {

namespace {

// The registry's lookup, for OpenCode's paths, which read the environment
// through the one interface.
class RegistryEnvironmentLookup final : public IEnvironmentLookup {
 public:
  explicit RegistryEnvironmentLookup(HarnessRegistry::EnvironmentLookup lookup) : lookup_(lookup) {}
  // The registry's lookup is a plain callable, while OpenCode's paths ask for this interface, so
  // the call is simply passed through.
  std::optional<std::string> Find(std::string_view name) const override { return lookup_(name); }

 private:
  HarnessRegistry::EnvironmentLookup lookup_;
};

}  // namespace

GeminiHarness GeminiHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return GeminiHarness(GeminiPaths(home, environment("GEMINI_CLI_HOME")));
}

bool GeminiHarness::BinaryOnPath(const BinaryProbe& probe) const { return ProgramOnPath(probe, "gemini"); }

bool GeminiHarness::InstallSignal() const { return paths_.HasUserData(); }

bool GeminiHarness::Wired() const { return GeminiHooksInstaller::IsInstalled(paths_.SettingsJson()); }

PiHarness PiHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return PiHarness(PiPaths(home, environment("PI_CODING_AGENT_DIR")));
}

bool PiHarness::BinaryOnPath(const BinaryProbe& probe) const { return ProgramOnPath(probe, "pi"); }

bool PiHarness::InstallSignal() const { return paths_.HasUserData(); }

bool PiHarness::Wired() const { return OwnedFile::IsInstalled(paths_.DravExtension(), ".drav-extension-version"); }

MistralVibeHarness MistralVibeHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return MistralVibeHarness(MistralVibePaths(home, environment("VIBE_HOME")));
}

bool MistralVibeHarness::BinaryOnPath(const BinaryProbe& probe) const { return ProgramOnPath(probe, "vibe"); }

bool MistralVibeHarness::InstallSignal() const { return paths_.HasUserData(); }

bool MistralVibeHarness::Wired() const { return MistralVibeHooksInstaller::IsInstalled(paths_.HooksToml()); }

GrokHarness GrokHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return GrokHarness(GrokPaths(home, environment("GROK_HOME")));
}

bool GrokHarness::BinaryOnPath(const BinaryProbe& probe) const { return ProgramOnPath(probe, "grok"); }

bool GrokHarness::InstallSignal() const { return paths_.HasUserData(); }

bool GrokHarness::Wired() const { return GrokHooksInstaller::IsInstalled(paths_.DravHooksJson()); }

CursorHarness CursorHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return CursorHarness(CursorPaths(home, environment("XDG_CONFIG_HOME")));
}

bool CursorHarness::InstallSignal() const { return paths_.HasUserData(); }

bool CursorHarness::DesktopApp(const DesktopAppProbe& probe) const { return probe.Finds({"Cursor.app", "cursor"}); }

bool CursorHarness::Wired() const { return CursorHooksInstaller::IsInstalled(paths_.UserHooksJson()); }

MuseHarness MuseHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  // Roots saved for the hooks are read first, because they rank between the environment and the
  // defaults under the home folder.
  auto [saved_config, saved_data] = MuseHookRoots::Read(home);
  // Picks one base folder: the variable if it is not blank, else the saved root, else the
  // fallback. With home "/home/u", a blank XDG_CONFIG_HOME and nothing saved, the configuration
  // base is "/home/u/.config". It returns a string of its own, so the temporary behind `fallback`
  // need not outlive the call.
  auto base = [&](std::string_view variable, const std::optional<std::string>& saved, std::string_view fallback) {
    std::optional<std::string> value = environment(variable);
    if (!IsBlankOrMissing(value)) return *value;
    if (saved) return *saved;
    return std::string(fallback);
  };
  const std::string config_base = base("XDG_CONFIG_HOME", saved_config, JoinPath(home, ".config"));
  const std::string data_base = base("XDG_DATA_HOME", saved_data, JoinPath(JoinPath(home, ".local"), "share"));
  return MuseHarness(MusePaths(config_base, data_base));
}

bool MuseHarness::BinaryOnPath(const BinaryProbe& probe) const { return ProgramOnPath(probe, "muse"); }

bool MuseHarness::InstallSignal() const { return paths_.HasUserData(); }

bool MuseHarness::DesktopApp(const DesktopAppProbe& probe) const {
  // Looks for a file within the application bundle, not for the bundle's name alone.
  return probe.Finds({JoinPath(JoinPath(JoinPath("Muse.app", "Contents"), "Resources"), "hatch")});
}

bool MuseHarness::Wired() const { return MuseHooksInstaller::IsWired(paths_.SettingsJson()); }

KiroHarness KiroHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return KiroHarness(KiroPaths(home, environment("KIRO_HOME")), KiroCrewPaths(home, environment("KIROCREW_HOME")));
}

bool KiroHarness::BinaryOnPath(const BinaryProbe& probe) const {
  return ProgramOnPath(probe, std::vector<std::string>{"kiro-cli", "kiro"});
}

bool KiroHarness::InstallSignal() const { return paths_.HasUserData(); }

bool KiroHarness::DesktopApp(const DesktopAppProbe& probe) const {
  return probe.Finds({"Kiro.app", "Kiro CLI.app", "KiroCrew.app", "Kiro", "kiro-cli", "kirocrew-desktop"});
}

bool KiroHarness::Wired() const { return KiroHooksInstaller::IsInstalled(paths_.DravAgentJson()); }

// Tests only whether the agent file exists. A file that is there but does not pass IsInstalled
// leaves Wired false without being a gap.
bool KiroHarness::WiringGap() const { return !IsExistingPath(paths_.DravAgentJson()); }

CopilotHarness CopilotHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return CopilotHarness(CopilotPaths(home, environment("COPILOT_HOME"), environment("XDG_CONFIG_HOME")));
}

bool CopilotHarness::BinaryOnPath(const BinaryProbe& probe) const { return ProgramOnPath(probe, "copilot"); }

bool CopilotHarness::InstallSignal() const { return paths_.HasUserData(); }

bool CopilotHarness::DesktopApp(const DesktopAppProbe& probe) const { return InVsCode(probe); }

std::optional<std::string> CopilotHarness::HostApp(const BinaryProbe& binaries,
                                                   const DesktopAppProbe& desktop_apps) const {
  // A command-line copilot of its own needs no host, so this must be asked first. If "copilot"
  // resolves only without the shim test, what was found is VS Code's shim, and VS Code is the
  // host. Sign-in or chat storage gives the same answer when nothing is on the path.
  if (ResolveCli(binaries, "copilot")) return std::nullopt;
  if (binaries.Resolve("copilot") || InVsCode(desktop_apps)) return std::string("VS Code");
  return std::nullopt;
}

bool CopilotHarness::Wired() const { return CopilotHooksInstaller::IsInstalled(paths_.DravHooksJson()); }

std::optional<std::string> CopilotHarness::ResolveCli(const BinaryProbe& probe, std::string_view name) {
  return probe.Resolve(name, &IsVsCodeShim);
}

// Compares whole path components, ignoring ASCII case and splitting at both kinds of slash.
// "/x/Copilot-Shim/copilot" matches, while "/x/copilot-shim2/copilot" does not.
bool CopilotHarness::InShimFolder(std::string_view path) {
  size_t start = 0;
  // `start` may equal the size after a trailing slash; that reads one empty component, and the
  // next start lies beyond the size and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (EqualsIgnoreAsciiCase(path.substr(start, end - start), "copilot-shim")) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> CopilotHarness::LinkTarget(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path current(path);
  // None tells the caller that there is nothing to replace: the path is no link, or it could not
  // be examined.
  if (!fs::is_symlink(current, error) || error) return std::nullopt;
  // The limit ends a ring of links, which would otherwise be followed forever. After the last hop
  // the path reached so far is returned.
  for (int hop = 0; hop < 40; ++hop) {
    fs::path target = fs::read_symlink(current, error);
    if (error) return std::nullopt;
    // A relative target counts from the folder of the link, not from the working directory:
    // "/usr/bin/copilot" pointing to "../lib/copilot" becomes "/usr/bin/../lib/copilot", which is
    // normalised to "/usr/lib/copilot".
    current = target.is_absolute() ? target : current.parent_path() / target;
    // A target that does not exist is no link either, so the chain ends there and its path is
    // still returned.
    if (!fs::is_symlink(current, error)) return current.lexically_normal().string();
    if (error) return std::nullopt;
  }
  return current.lexically_normal().string();
}

// Resolves links one component at a time, as a folder on the way may be the link. If "/a/b" links
// to "/c/copilot-shim", then "/a/b/copilot" goes from "/a" to "/a/b", which is replaced by
// "/c/copilot-shim", and ends as "/c/copilot-shim/copilot". Looking at the last component alone
// would miss this.
std::string CopilotHarness::WithLinksResolved(std::string_view path) {
  std::string absolute = FullPath(path);
  std::string result = IsAbsolutePath(absolute) ? "/" : "";
  // Starts behind the leading slash, if there is one, since the result already holds it.
  size_t start = result.size();
  while (start < absolute.size()) {
    size_t end = absolute.find_first_of("/\\", start);
    if (end == std::string::npos) end = absolute.size();
    // Doubled slashes yield empty components, which are skipped.
    if (end > start) {
      result = JoinPath(result.empty() ? std::string_view(".") : std::string_view(result),
                        std::string_view(absolute).substr(start, end - start));
      if (std::optional<std::string> target = LinkTarget(result)) result = *target;
    }
    start = end + 1;
  }
  return result;
}

bool CopilotHarness::IsVsCodeShim(const std::string& path) {
  // The path is tested as given first, because a shim folder that is itself a link would lose its
  // name once resolved. The second test catches a link elsewhere that leads into the shim folder.
  return InShimFolder(path) || InShimFolder(WithLinksResolved(path));
}

bool CopilotHarness::InVsCode(const DesktopAppProbe& desktop_apps) const {
  // Any one sign is enough: a sign-in, chat storage of the stable or Insiders edition found by the
  // probe, or an existing storage folder.
  if (paths_.HasVsCodeSignIn()) return true;
  static const std::vector<std::string> kChatStorage = {
      JoinPath(JoinPath(JoinPath("Code", "User"), "globalStorage"), "github.copilot-chat"),
      JoinPath(JoinPath(JoinPath("Code - Insiders", "User"), "globalStorage"), "github.copilot-chat")};
  if (desktop_apps.Finds(kChatStorage)) return true;
  // VS Code keeps its storage under the XDG configuration base on Linux.
  for (const std::string& storage : paths_.VsCodeCopilotChatStorageDirs()) {
    if (IsExistingPath(storage)) return true;
  }
  return false;
}

// The parameter has been moved from by the time paths_ is set, so the paths are read through
// gemini_. This relies on gemini_ being declared before paths_ in the class, and on a pointer that
// is not null.
AntigravityHarness::AntigravityHarness(std::shared_ptr<const GeminiHarness> gemini)
    : gemini_(std::move(gemini)), paths_(gemini_->Paths()) {}

AntigravityHarness AntigravityHarness::Over(std::shared_ptr<const GeminiHarness> gemini) {
  return AntigravityHarness(std::move(gemini));
}

bool AntigravityHarness::BinaryOnPath(const BinaryProbe& probe) const {
  return ProgramOnPath(probe, std::vector<std::string>{"agy", "antigravity"});
}

bool AntigravityHarness::InstallSignal() const { return paths_.HasUserData(); }

bool AntigravityHarness::DesktopApp(const DesktopAppProbe& probe) const {
  return probe.Finds({"Antigravity.app", "Antigravity"});
}

bool AntigravityHarness::Wired() const { return AntigravityHooks::IsInstalled(paths_.GlobalHooksJson()); }

namespace {

// What the members are built from: the home their folders lie under, the
// variables that move those folders, and the Gemini member, which
// Antigravity is built over so that both read one home.
struct MemberSources {
  // A reference, not a copy: the sources are meant to live just as long as the FromLookup call
  // whose home they point to.
  const std::string& home;
  HarnessRegistry::EnvironmentLookup lookup;
  std::shared_ptr<const GeminiHarness> gemini;
};

using MakeMember = std::shared_ptr<const IHarness> (*)(const MemberSources& sources);

struct MemberRow {
  HarnessId harness;
  MakeMember make;
};

template <class Member>
std::shared_ptr<const IHarness> FromEnvironmentOf(const MemberSources& sources) {
  // The common maker, for members whose FromEnvironment takes the home and the lookup. Members
  // with other needs name their own maker in their row.
  return std::make_shared<const Member>(Member::FromEnvironment(sources.home, sources.lookup));
}

// The row of a member built by `make`, keyed by the member's own id.
template <class Member>
constexpr MemberRow RowOf(MakeMember make = &FromEnvironmentOf<Member>) {
  // Taking the id from the member type keeps a row's id and its maker from drifting apart.
  return {Member::kHarnessId, make};
}

// Returns the member already built instead of making a second one, so the registry and Antigravity
// hold the same object.
std::shared_ptr<const IHarness> SharedGemini(const MemberSources& sources) { return sources.gemini; }

std::shared_ptr<const IHarness> OpenCodeFromLookup(const MemberSources& sources) {
  // The lookup adapter is a temporary that lives until the paths have been built.
  return std::make_shared<const OpenCodeHarness>(
      OpenCodePaths::FromLookup(sources.home, RegistryEnvironmentLookup(sources.lookup)));
}

std::shared_ptr<const IHarness> AntigravityOverGemini(const MemberSources& sources) {
  return std::make_shared<const AntigravityHarness>(AntigravityHarness::Over(sources.gemini));
}

// A new harness needs its row at the place of its id. More rows than kHarnessCount do not compile,
// and rows out of order fail the assertion below.
constexpr std::array<MemberRow, kHarnessCount> kMembers{{
    RowOf<ClaudeHarness>(),
    RowOf<CodexHarness>(),
    RowOf<CursorHarness>(),
    RowOf<CopilotHarness>(),
    RowOf<GeminiHarness>(&SharedGemini),
    RowOf<KiroHarness>(),
    RowOf<PiHarness>(),
    RowOf<OpenCodeHarness>(&OpenCodeFromLookup),
    RowOf<AntigravityHarness>(&AntigravityOverGemini),
    RowOf<MistralVibeHarness>(),
    RowOf<GrokHarness>(),
    RowOf<MuseHarness>(),
}};
static_assert(RowsInHarnessOrder(kMembers, &MemberRow::harness), "one registry member a harness, in harness order");

}  // namespace

HarnessRegistry HarnessRegistry::FromLookup(const UserHome& home, std::shared_ptr<const BinaryProbe> binaries,
                                            EnvironmentLookup lookup) {
  // Gemini first of all: Antigravity is built over that same member.
  const MemberSources sources{
      .home = home.path,
      .lookup = lookup,
      .gemini = std::make_shared<const GeminiHarness>(GeminiHarness::FromEnvironment(home.path, lookup)),
  };
  std::vector<std::shared_ptr<const IHarness>> members;
  members.reserve(kMembers.size());
  // Members are added in table order, so a member's position in the list follows the harness order
  // too.
  for (const MemberRow& row : kMembers) members.push_back(row.make(sources));
  return HarnessRegistry(std::move(members), std::move(binaries), DesktopAppProbe::FromEnvironment(home.path), home);
}

}  // namespace drav

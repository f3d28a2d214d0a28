#pragma once

// The members of the harness registry that stay beside its table: those
// whose checks read the vendors' hook files (vendor_hooks.h, which names
// every vendor), and Pi, declared with the same macro as three of them. Each
// is a vendor's id, program, paths and the checks by which the daemon
// recognises it. The registry's table of all twelve is in the .cc.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/harness/antigravity/antigravity_paths.h"
#include "core/harness/copilot/copilot_paths.h"
#include "core/harness/cursor/cursor_paths.h"
#include "core/harness/gemini/gemini_paths.h"
#include "core/harness/grok/grok_paths.h"
#include "core/harness/harness.h"
#include "core/harness/kiro/kiro_paths.h"
#include "core/harness/mistral_vibe/mistral_vibe_paths.h"
#include "core/harness/muse/muse_paths.h"
#include "core/harness/pi/pi_paths.h"

namespace drav {

// A hook-recorded vendor without a desktop application: its paths object,
// its program, its user data and its hooks.
#define DRAV_PATHS_HARNESS(Type, IdValue, PathsType)                                          \
  class Type final : public IHarness {                                                        \
   public:                                                                                    \
    static constexpr HarnessId kHarnessId = HarnessId::IdValue;                               \
    static constexpr std::string_view kTypeName = #Type;                                      \
    explicit Type(PathsType paths) : paths_(std::move(paths)) {}                              \
    static Type FromEnvironment(const std::string& home, HarnessEnvironment environment);     \
    HarnessId Id() const override { return kHarnessId; }                                      \
    std::string_view CliBinary() const override { return HarnessRow(kHarnessId).cli_binary; } \
    bool BinaryOnPath(const BinaryProbe& probe) const override;                               \
    bool InstallSignal() const override;                                                      \
    bool Wired() const override;                                                              \
    const PathsType& Paths() const { return paths_; }                                         \
                                                                                              \
   private:                                                                                   \
    PathsType paths_;                                                                         \
  };

DRAV_PATHS_HARNESS(GeminiHarness, kGemini, GeminiPaths)
DRAV_PATHS_HARNESS(MistralVibeHarness, kMistralVibe, MistralVibePaths)
DRAV_PATHS_HARNESS(GrokHarness, kGrok, GrokPaths)
DRAV_PATHS_HARNESS(PiHarness, kPi, PiPaths)

#undef DRAV_PATHS_HARNESS

// Only Cursor's folders and its desktop application count, never a program.
class CursorHarness final : public IHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kCursor;
  static constexpr std::string_view kTypeName = "CursorHarness";
  explicit CursorHarness(CursorPaths paths) : paths_(std::move(paths)) {}
  static CursorHarness FromEnvironment(const std::string& home, HarnessEnvironment environment);

  HarnessId Id() const override { return kHarnessId; }
  std::string_view CliBinary() const override { return HarnessRow(kHarnessId).cli_binary; }
  bool InstallSignal() const override;
  bool DesktopApp(const DesktopAppProbe& probe) const override;
  bool Wired() const override;
  const CursorPaths& Paths() const { return paths_; }

 private:
  CursorPaths paths_;
};

class MuseHarness final : public IHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kMuse;
  static constexpr std::string_view kTypeName = "MuseHarness";
  explicit MuseHarness(MusePaths paths) : paths_(std::move(paths)) {}
  // The XDG variables unless blank, else the roots saved in muse-roots.json,
  // else <home>/.config and <home>/.local/share.
  static MuseHarness FromEnvironment(const std::string& home, HarnessEnvironment environment);

  HarnessId Id() const override { return kHarnessId; }
  std::string_view CliBinary() const override { return "muse"; }
  bool BinaryOnPath(const BinaryProbe& probe) const override;
  bool InstallSignal() const override;
  bool DesktopApp(const DesktopAppProbe& probe) const override;
  bool Wired() const override;
  const MusePaths& Paths() const { return paths_; }

 private:
  MusePaths paths_;
};

class KiroHarness final : public IHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kKiro;
  static constexpr std::string_view kTypeName = "KiroHarness";
  KiroHarness(KiroPaths paths, KiroCrewPaths crew_paths)
      : paths_(std::move(paths)), crew_paths_(std::move(crew_paths)) {}
  static KiroHarness FromEnvironment(const std::string& home, HarnessEnvironment environment);

  HarnessId Id() const override { return kHarnessId; }
  std::string_view CliBinary() const override { return "kiro-cli"; }
  bool BinaryOnPath(const BinaryProbe& probe) const override;
  bool InstallSignal() const override;
  bool DesktopApp(const DesktopAppProbe& probe) const override;
  bool Wired() const override;
  // The daemon's agent file is missing.
  bool WiringGap() const override;
  const KiroPaths& Paths() const { return paths_; }
  const KiroCrewPaths& CrewPaths() const { return crew_paths_; }

 private:
  KiroPaths paths_;
  KiroCrewPaths crew_paths_;
};

class CopilotHarness final : public IHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kCopilot;
  static constexpr std::string_view kTypeName = "CopilotHarness";
  explicit CopilotHarness(CopilotPaths paths) : paths_(std::move(paths)) {}
  static CopilotHarness FromEnvironment(const std::string& home, HarnessEnvironment environment);

  HarnessId Id() const override { return kHarnessId; }
  std::string_view CliBinary() const override { return "copilot"; }
  // Any match counts here, VS Code's shims included.
  bool BinaryOnPath(const BinaryProbe& probe) const override;
  bool InstallSignal() const override;
  bool DesktopApp(const DesktopAppProbe& probe) const override;
  // "VS Code" when no real Copilot program is installed but VS Code's shim
  // or its Copilot Chat is.
  std::optional<std::string> HostApp(const BinaryProbe& binaries, const DesktopAppProbe& desktop_apps) const override;
  bool Wired() const override;
  const CopilotPaths& Paths() const { return paths_; }

  // The Copilot program found by `probe`, passing over VS Code's shims.
  static std::optional<std::string> ResolveCli(const BinaryProbe& probe, std::string_view name);
  // A program in a "copilot-shim" folder (any ASCII case), directly or
  // through symbolic links, is VS Code's shim, not the Copilot CLI.
  static bool IsVsCodeShim(const std::string& path);
  static bool InShimFolder(std::string_view path);
  // The path made absolute with every symbolic link along it replaced by
  // its final target.
  static std::string WithLinksResolved(std::string_view path);
  // The final target of a symbolic link (at most 40 hops, relative targets
  // taken from the link's folder); none when it is no link or cannot be read.
  static std::optional<std::string> LinkTarget(const std::string& path);
  // VS Code's sign-in folder, or Copilot Chat's storage in VS Code.
  bool InVsCode(const DesktopAppProbe& desktop_apps) const;

 private:
  CopilotPaths paths_;
};

// Built over the Gemini member, whose home it shares.
class AntigravityHarness final : public IHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kAntigravity;
  static constexpr std::string_view kTypeName = "AntigravityHarness";
  static AntigravityHarness Over(std::shared_ptr<const GeminiHarness> gemini);

  HarnessId Id() const override { return kHarnessId; }
  std::string_view CliBinary() const override { return "agy"; }
  bool BinaryOnPath(const BinaryProbe& probe) const override;
  bool InstallSignal() const override;
  bool DesktopApp(const DesktopAppProbe& probe) const override;
  bool Wired() const override;
  const GeminiHarness& Gemini() const { return *gemini_; }
  const AntigravityPaths& Paths() const { return paths_; }

 private:
  explicit AntigravityHarness(std::shared_ptr<const GeminiHarness> gemini);
  std::shared_ptr<const GeminiHarness> gemini_;
  AntigravityPaths paths_;
};

}  // namespace drav

#pragma once

// The twelve members of the harness registry. Claude Code and Codex carry
// their full checks here; the other vendors carry their id, program and the
// checks their rows name, with the checks that need files owned by their own
// subsystems answering false until those are built.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/harness/claude_paths.h"
#include "core/harness/codex_paths.h"
#include "core/harness/cursor_paths.h"
#include "core/harness/harness.h"
#include "core/harness/opencode_paths.h"

namespace drav {

// Reads a process environment variable; none when unset.
using HarnessEnvironment = std::optional<std::string> (*)(std::string_view name);

class ClaudeHarness final : public IHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kClaude;
  static constexpr std::string_view kTypeName = "ClaudeHarness";

  explicit ClaudeHarness(ClaudePaths paths) : paths_(std::move(paths)) {}
  // Over ClaudePaths(home, CLAUDE_CONFIG_DIR).
  static ClaudeHarness FromEnvironment(const std::string& home, HarnessEnvironment environment);

  HarnessId Id() const override { return kHarnessId; }
  std::string_view CliBinary() const override { return "claude"; }
  HarnessSignals Signals() const override;
  const ClaudePaths& Paths() const { return paths_; }

 private:
  ClaudePaths paths_;
};

class CodexHarness final : public IHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kCodex;
  static constexpr std::string_view kTypeName = "CodexHarness";
  // The Codex desktop application's bundle identifier, as a folder name.
  static constexpr std::string_view kDesktopBundleId = "com.openai.codex";

  explicit CodexHarness(CodexPaths paths) : paths_(std::move(paths)) {}
  // Over CodexPaths(home, CODEX_HOME).
  static CodexHarness FromEnvironment(const std::string& home, HarnessEnvironment environment);

  HarnessId Id() const override { return kHarnessId; }
  std::string_view CliBinary() const override { return "codex"; }
  HarnessSignals Signals() const override;
  const CodexPaths& Paths() const { return paths_; }

 private:
  CodexPaths paths_;
};

// A member whose checks are its program on the search path, its desktop
// application by name where it has one, and checks that answer false for
// the rest of its row.
class PlainHarness : public IHarness {
 public:
  HarnessId Id() const override { return id_; }
  std::string_view CliBinary() const override { return HarnessRow(id_).cli_binary; }
  HarnessSignals Signals() const override;

 protected:
  struct Row {
    bool binary_on_path = true;
    // Names the desktop-app probe looks for; the check is absent when empty
    // and `desktop_app` is false.
    std::vector<std::string> desktop_apps;
    bool desktop_app = false;
    std::optional<std::string> host_app;
    bool wiring_gap = false;
  };
  PlainHarness(HarnessId id, Row row) : id_(id), row_(std::move(row)) {}

 private:
  HarnessId id_;
  Row row_;
};

#define DRAV_PLAIN_HARNESS(Type, Id)                                   \
  class Type final : public PlainHarness {                             \
   public:                                                             \
    static constexpr HarnessId kHarnessId = HarnessId::Id;             \
    static constexpr std::string_view kTypeName = #Type;               \
    Type();                                                            \
  };

class CursorHarness final : public PlainHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kCursor;
  static constexpr std::string_view kTypeName = "CursorHarness";
  explicit CursorHarness(CursorPaths paths);
  const CursorPaths& Paths() const { return paths_; }

 private:
  CursorPaths paths_;
};

class OpenCodeHarness final : public PlainHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kOpenCode;
  static constexpr std::string_view kTypeName = "OpenCodeHarness";
  explicit OpenCodeHarness(OpenCodePaths paths);
  const OpenCodePaths& Paths() const { return paths_; }

 private:
  OpenCodePaths paths_;
};

DRAV_PLAIN_HARNESS(CopilotHarness, kCopilot)
DRAV_PLAIN_HARNESS(GeminiHarness, kGemini)
DRAV_PLAIN_HARNESS(KiroHarness, kKiro)
DRAV_PLAIN_HARNESS(PiHarness, kPi)
DRAV_PLAIN_HARNESS(MistralVibeHarness, kMistralVibe)
DRAV_PLAIN_HARNESS(GrokHarness, kGrok)
DRAV_PLAIN_HARNESS(MuseHarness, kMuse)

#undef DRAV_PLAIN_HARNESS

// Built over the Gemini member, whose home it shares.
class AntigravityHarness final : public PlainHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kAntigravity;
  static constexpr std::string_view kTypeName = "AntigravityHarness";
  static AntigravityHarness Over(std::shared_ptr<const GeminiHarness> gemini);
  const GeminiHarness& Gemini() const { return *gemini_; }

 private:
  explicit AntigravityHarness(std::shared_ptr<const GeminiHarness> gemini);
  std::shared_ptr<const GeminiHarness> gemini_;
};

}  // namespace drav

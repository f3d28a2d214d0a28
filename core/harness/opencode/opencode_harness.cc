#include "core/harness/opencode/opencode_harness.h"

#include <utility>

#include "core/harness/hooks_json.h"

namespace drav {

OpenCodeHarness::OpenCodeHarness(OpenCodePaths paths)
    : PlainHarness(kHarnessId, {.desktop_apps = {"OpenCode.app"}, .desktop_app = true}), paths_(std::move(paths)) {}

bool OpenCodeHarness::InstallSignal() const { return paths_.HasUserData(); }

bool OpenCodeHarness::Wired() const { return OwnedFile::IsInstalled(paths_.DravPlugin(), ".drav-extension-version"); }

}  // namespace drav

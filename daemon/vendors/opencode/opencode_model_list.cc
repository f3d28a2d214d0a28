#include "daemon/vendors/opencode/opencode_model_list.h"

#include <set>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/base/text_pattern.h"
#include "core/harness/opencode/opencode_headless_config.h"
#include "daemon/vendors/probing/cli_version_range.h"

namespace drav {

namespace {

// A whole line of a provider without white space or "/", a "/", and a model
// without white space.
const TextPattern& ModelIdPattern() {
  static const TextPattern pattern(R"(^[^\s/]+/\S+$)");
  return pattern;
}

}  // namespace

OpenCodeModelList::OpenCodeModelList(OpenCodePaths paths, Shared<const IEnvironmentLookup> environment,
                                     Shared<const ICliVersionReader> version)
    : paths_(std::move(paths)), environment_(std::move(environment)), version_(std::move(version)) {}

std::vector<std::string> OpenCodeModelList::FingerprintPaths() const {
  std::vector<std::string> paths;
  for (const std::string& file : OpenCodeHeadlessConfig::UserConfigFiles(paths_, *environment_)) {
    paths.push_back(Absolute(file));
  }
  paths.push_back(JoinPath(paths_.DataDir(), "auth.json"));
  return paths;
}

std::vector<std::string> OpenCodeModelList::ArgumentsFor(const std::string& program_path) const {
  if (const std::optional<std::string> text = version_->VersionOf(program_path)) {
    const std::optional<DottedVersion> version = DottedVersion::ParsePlain(*text);
    if (version && version->parts.front() < 2) return {"models"};
  }
  return {"models", "--standalone"};
}

Result<void> OpenCodeModelList::PrepareEnvironment(std::map<std::string, std::string>& environment,
                                                   const std::string& probe_directory) const {
  (void)probe_directory;
  environment["OPENCODE_PURE"] = "1";
  environment["OPENCODE_DISABLE_PROJECT_CONFIG"] = "1";
  for (const char* name : {"OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR"}) {
    const auto found = environment.find(name);
    if (found != environment.end() && !TrimAscii(found->second).empty()) found->second = Absolute(found->second);
  }
  return Result<void>();
}

std::optional<std::vector<VendorModelOption>> OpenCodeModelList::Parse(std::string_view text) const {
  std::vector<VendorModelOption> models;
  std::set<std::string_view> seen;
  for (std::string_view line : TrimmedListingLines(text)) {
    if (!ModelIdPattern().Find(line) || !seen.insert(line).second) continue;
    models.push_back(VendorModelOption{std::string(line), std::string(line)});
  }
  if (models.empty()) return std::nullopt;
  return models;
}

std::string OpenCodeModelList::Absolute(std::string_view path) {
  // A path holding a NUL names no file; it is handed on as it is.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::string(path);
  return FullPath(path);
}

}  // namespace drav

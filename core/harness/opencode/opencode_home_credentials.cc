#include "core/harness/opencode/opencode_home_credentials.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"

namespace drav {

namespace {

constexpr std::array<std::string_view, 2> kCredentialDirectories{".aws", ".config/gcloud"};

}  // namespace

void OpenCodeHomeCredentials::Apply(const std::string& user_home, const std::string& run_home,
                                    const HeadlessLog& log) {
  namespace fs = std::filesystem;
  for (std::string_view relative : kCredentialDirectories) {
    const std::string source = JoinPath(user_home, relative);
    if (!IsExistingDirectory(source)) continue;
    const fs::path link = fs::path(run_home) / relative;
    std::error_code error;
    fs::create_directories(link.parent_path(), error);
    if (!error) fs::create_directory_symlink(source, link, error);
    if (error) log("OpenCode's " + std::string(relative) + " sign-in could not be linked: " + error.message());
  }
}

}  // namespace drav

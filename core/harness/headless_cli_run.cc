#include "core/harness/headless_cli_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/fs/no_follow_tree.h"

namespace drav {

std::string_view ClaudeCliFailureName(ClaudeCliFailure failure) {
  switch (failure) {
    case ClaudeCliFailure::kTimeout: return "Timeout";
    case ClaudeCliFailure::kProcessFailure: return "ProcessFailure";
    case ClaudeCliFailure::kOutputUnparseable: return "OutputUnparseable";
    case ClaudeCliFailure::kSpendBudget: return "SpendBudget";
    case ClaudeCliFailure::kNotSignedIn: return "NotSignedIn";
  }
  return "ProcessFailure";
}

std::string HeadlessRunDirectory::TemporaryRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

Result<HeadlessRunDirectory> HeadlessRunDirectory::Create(std::string_view prefix, std::string_view hex_name) {
  std::string path = TemporaryRoot() + "/" + std::string(prefix) + std::string(hex_name);
  // mkdir never reuses what stands there (a link included).
  if (mkdir(path.c_str(), 0700) != 0) return Error::FromErrno(errno, "Could not create", path);
  if (chmod(path.c_str(), 0700) != 0) {
    const int err = errno;
    (void)NoFollowTree::Delete(path);
    return Error::FromErrno(err, "Could not restrict", path);
  }
  return HeadlessRunDirectory(std::move(path));
}

HeadlessRunDirectory::~HeadlessRunDirectory() {
  if (!path_.empty()) (void)NoFollowTree::Delete(path_);
}

std::string WholeSeconds(std::chrono::milliseconds limit) {
  return std::to_string(std::llround(static_cast<double>(limit.count()) / 1000.0));
}

}  // namespace drav

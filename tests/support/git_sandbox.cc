/*
 * Runs the real git program against repositories in a scratch directory and removes that directory
 * with the object. InitRepo builds on Git and WriteFile; Git starts the program Program finds,
 * through RunChild, with settings that do not depend on the user's own. Paths given to Git,
 * WriteFile and ReadFile are used as they are, so callers build them from root().
 */
#include "tests/support/git_sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/support/child_run.h"
#include "tests/support/scratch_dir.h"

namespace drav::testing_support {

// Symbolic links are resolved here, so paths built from root_ compare equal to the resolved ones
// git reports.
GitSandbox::GitSandbox() { root_ = std::filesystem::canonical(MakeScratchDir("drav-git-")); }

GitSandbox::~GitSandbox() {
  std::error_code ec;
  // Removal needs the root to be listable and writable, so the owner's bits come back first.
  // Errors go to `ec` because a throw from a destructor would end the test program.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(root_, ec);
}

const std::string& GitSandbox::Program() {
  static const std::string git = [] {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      std::filesystem::path candidate = std::filesystem::path(dir) / "git";
      if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::string("git");
  }();
  return git;
}

std::string GitSandbox::Git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                            const std::string& stdin_text) const {
  // The -c settings stand before `args` because git takes them only ahead of the subcommand;
  // without a name and email, commits could fail.
  std::vector<std::string> argv{Program(),
                                "-c",
                                "user.name=Test",
                                "-c",
                                "user.email=test@example.invalid",
                                "-c",
                                "init.defaultBranch=main",
                                "-c",
                                "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.working_dir = cwd.string();
  options.stdin_text = stdin_text;
  auto env = CurrentEnvironment();
  // Inherited, either variable would point git at another repository than the one in `cwd`.
  env.erase("GIT_DIR");
  env.erase("GIT_WORK_TREE");
  env["HOME"] = root_.string();
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  options.env = env;
  ChildResult result = RunChild(argv, options);
  // A failed expectation does not stop the test, so the caller still gets whatever was printed.
  EXPECT_EQ(result.exit_code, 0) << "git failed: " << result.stderr_text;
  return result.stdout_text;
}

std::filesystem::path GitSandbox::InitRepo(const std::string& relative) const {
  std::filesystem::path repo = root_ / relative;
  std::filesystem::create_directories(repo);
  Git(repo, {"init", "-q"});
  WriteFile(repo / "README", "hello\n");
  Git(repo, {"add", "README"});
  Git(repo, {"commit", "-q", "-m", "first"});
  return repo;
}

void GitSandbox::WriteFile(const std::filesystem::path& path, const std::string& text) const {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string GitSandbox::ReadFile(const std::filesystem::path& path) const {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace drav::testing_support

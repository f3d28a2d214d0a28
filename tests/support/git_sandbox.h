#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace drav::testing_support {

// A temporary directory removed with the object, plus a way to run the real
// `git` program in it to build fixtures that the code under test then reads
// without git.
class GitSandbox {
 public:
  GitSandbox();
  ~GitSandbox();
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The git program the sandbox runs (a test's own git on PATH may wrap it).
  static const std::string& Program();
  // Runs git with `args` in `cwd`; fails the current test on a non-zero exit.
  // `stdin_text` is the child's standard input (fast-import streams).
  std::string Git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                  const std::string& stdin_text = "") const;
  // `git init` of a new repository at `relative` with one commit on "main".
  std::filesystem::path InitRepo(const std::string& relative) const;
  void WriteFile(const std::filesystem::path& path, const std::string& text) const;
  std::string ReadFile(const std::filesystem::path& path) const;

 private:
  std::filesystem::path root_;
};

}  // namespace drav::testing_support

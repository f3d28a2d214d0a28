#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

class SearchPath;

// Finds a program over a list of directories the way a shell's PATH search
// does and answers the absolute path of the first executable match. Probes
// are immutable and keep no cache: every lookup asks the file system again.
class BinaryProbe {
 public:
  // True for a found program that must be passed over.
  using Skip = std::function<bool(const std::string& full_path)>;

  // `directories` are searched in order, duplicates dropped.
  explicit BinaryProbe(std::vector<std::string> directories);

  // A probe over the entries of a PATH-style text (empty entries dropped).
  static BinaryProbe Searching(std::optional<std::string_view> path);

  // The absolute path of `name`, or none. A name holding "/" or "\" is not
  // searched but checked as it stands.
  std::optional<std::string> Resolve(std::string_view name) const;
  std::optional<std::string> Resolve(std::string_view name, const Skip& skip) const;

  // The entries of a PATH-style text: split at ":", empty entries dropped,
  // first occurrence of a duplicate kept (exact comparison).
  static std::vector<std::string> SplitSearchPath(std::optional<std::string_view> path);

  // Extensions a program may carry to be launched; none on Linux.
  static const std::vector<std::string>& LaunchableExtensions();

  // An existing non-directory (links followed) with any execute bit set.
  static bool IsExecutable(const std::string& path);

  const std::vector<std::string>& directories() const { return directories_; }
  // The directories a lookup of a bare name searches now, in order (the
  // search path's, when there is one).
  std::vector<std::string> SearchDirectories() const;

 private:
  friend class SearchPath;
  BinaryProbe(std::vector<std::string> directories, std::shared_ptr<const SearchPath> path);
  std::optional<std::string> FirstCandidate(const std::string& path) const;

  std::vector<std::string> directories_;
  // When set, its entries at each lookup replace `directories_`.
  std::shared_ptr<const SearchPath> search_path_;
};

// The daemon's search path as a value: seeded from the process's PATH at
// start-up and later replaced by the login shell's PATH. Readers load it at
// every lookup; the process environment itself is never changed once other
// threads run.
class SearchPath {
 public:
  explicit SearchPath(std::optional<std::string> initial);
  // Seeded from the process's PATH. Call before starting other threads.
  static std::shared_ptr<SearchPath> FromProcessEnvironment();

  std::optional<std::string> Load() const;
  void Store(std::optional<std::string> path);
  // Stores a captured login PATH: only absolute entries, each once (its
  // first place kept); one with none changes nothing.
  void StoreCaptured(std::string_view captured);

  // A probe that reads this value at every lookup.
  static BinaryProbe Probe(std::shared_ptr<const SearchPath> path);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> path_;
};

// The desktop applications and data folders of the user, looked for in
// "/Applications", "<home>/Applications" and
// "<home>/Library/Application Support".
class DesktopAppProbe {
 public:
  explicit DesktopAppProbe(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  static DesktopAppProbe FromEnvironment(std::string_view home);

  // Each root joined with `relative` that exists as a directory, in root
  // order.
  std::vector<std::string> Directories(std::string_view relative) const;
  // True when, under some root, some name exists as a directory or a file.
  bool Finds(const std::vector<std::string>& names) const;

  const std::vector<std::string>& roots() const { return roots_; }

 private:
  std::vector<std::string> roots_;
};

// One vendor's detection, assembled by the harness registry.
struct DetectedAgent {
  bool binary_found = false;
  bool install_signal_found = false;
  bool desktop_app_found = false;
  std::optional<std::string> host_app;

  bool Detected() const { return binary_found || install_signal_found || desktop_app_found; }
  bool operator==(const DetectedAgent&) const = default;
};

}  // namespace drav

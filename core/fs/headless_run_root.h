#pragma once

// Private scratch directories of one-shot vendor runs, under
// "<state>/headless-runs": one 0700 directory per run, named
// "<prefix>-<owner>-<32 hex digits>", with private children, deleted when the
// run ends. The owner is the daemon epoch (or a fixed word such as
// "unpinned"), so a later daemon can sweep what an earlier one left behind.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace drav {

enum class HeadlessRunReason {
  // The root or a run directory may not be used: not private, not empty.
  kRefused,
};
constexpr std::string_view ReasonText(HeadlessRunReason reason) {
  switch (reason) {
    case HeadlessRunReason::kRefused:
      return "headless_run_refused";
  }
  return {};
}

// One run directory or a child of one. Owns the directory: its tree is
// deleted (links removed, never followed) by Dispose or on destruction.
class [[nodiscard]] HeadlessRunDirectory {
 public:
  HeadlessRunDirectory(HeadlessRunDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  HeadlessRunDirectory& operator=(HeadlessRunDirectory&& other) noexcept;
  HeadlessRunDirectory(const HeadlessRunDirectory&) = delete;
  HeadlessRunDirectory& operator=(const HeadlessRunDirectory&) = delete;
  ~HeadlessRunDirectory() { Dispose(); }

  const std::string& Path() const { return path_; }
  // A new, empty 0700 directory `name` inside this one. `name` is one
  // directory name (not empty, ".", ".." and without "/" or "\"), else the
  // reason is "argument".
  Result<HeadlessRunDirectory> Child(std::string_view name) const;
  // Deletes the tree. A failure to delete is swallowed: a run's result never
  // depends on its scratch directory going away.
  void Dispose() noexcept;

 private:
  friend class HeadlessRunRoot;
  explicit HeadlessRunDirectory(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

class HeadlessRunRoot {
 public:
  static constexpr std::string_view kDirectoryName = "headless-runs";

  // Touches no file.
  HeadlessRunRoot(std::string_view parent, std::string_view owner);

  const std::string& Path() const { return path_; }
  const std::string& Owner() const { return owner_; }

  // A fresh run directory "<prefix>-<owner>-<id>". `prefix` is ASCII letters
  // and digits, else the reason is "argument". The root is made 0700 when
  // missing; a root the group or others may use fails with the owner-only
  // check's error; a root whose ancestors are not private, or a run
  // directory that is not empty, is refused (HeadlessRunReason::kRefused).
  Result<HeadlessRunDirectory> Create(std::string_view prefix) const;
  // Deletes the run directories of other owners (earlier daemon epochs).
  // Never fails: the answer is the one problem that stopped the sweep, as a
  // message to log, or none.
  std::optional<std::string> SweepStale() const;

  // Every character that is not an ASCII letter or digit becomes "_" (one
  // per character, not per byte).
  static std::string Sanitize(std::string_view text);
  // The owner part of a run directory's name, or none when `name` is not
  // one.
  static std::optional<std::string> IsRunName(std::string_view name);
  // Creates (0700) or verifies the directory and refuses it when it holds
  // anything.
  static Result<HeadlessRunDirectory> CreatePrivate(const std::string& path);

 private:
  std::string path_;
  std::string owner_;
};

}  // namespace drav

/*
 * Makes and removes the private directories that launches run under. CreateFresh does the common
 * work: it secures the root, deletes a leftover, creates the directory and enters its path in a
 * process-wide set of held paths. The entry stays until Delete removes it, and a second launch
 * that maps to the same path is refused meanwhile. The sweep also removes directories through
 * Delete, so the root check and the release of the hold apply there too.
 */
#include "daemon/runtimes/reviewer_homes.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <utf8proc.h>

#include "core/fs/no_follow_tree.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "daemon/runtimes/reviewer_scratch.h"

namespace drav {

namespace {

// The directories live launches of this process hold: two agent ids that
// sanitize to one name ("a-b", "a_b") must not let the second launch delete
// the first one's home.
struct HeldReviewerHomes {
  // Guards `paths`, which is shared by every ReviewerHome in the process.
  std::mutex mutex;
  std::set<std::string> paths;
};
HeldReviewerHomes& HeldHomes() {
  static HeldReviewerHomes held;
  return held;
}

// Gives one spelling per path, since holds and the root check compare plain text:
// "/s/homes/x/../a/" becomes "/s/homes/a". Links are not resolved.
std::string ReviewerHomeFullPath(std::string_view path) {
  std::error_code ec;
  std::string full = std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal().string();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

}  // namespace

// Works by Unicode category, so accented and non-Latin letters stay while punctuation, spaces and
// combining marks become "_": "rev.1-b" gives "rev_1_b". Different inputs can therefore give the
// same name.
std::string ReviewerHome::Sanitize(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (at < size) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t read = utf8proc_iterate(bytes + at, size - at, &cp);
    // An invalid byte gives one "_" and a step of one byte, which keeps the loop moving and lets
    // decoding resume at the next byte.
    if (read <= 0) {
      out += '_';
      ++at;
      continue;
    }
    // Outside the basic plane a character is two UTF-16 units, neither of
    // them a letter: the name scheme counts them as the platform it was first
    // written for did.
    if (cp > 0xFFFF) {
      out += "__";
      at += read;
      continue;
    }
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
        out.append(text.substr(static_cast<size_t>(at), static_cast<size_t>(read)));
        break;
      default:
        out += '_';
        break;
    }
    at += read;
  }
  return out;
}

// Sanitized parts hold no "-", so the first one after the prefix always ends the epoch. SweepStale
// relies on this to tell epochs apart.
std::string ReviewerHome::NameFor(std::string_view epoch, std::string_view agent_id) const {
  return std::string(member_.prefix) + Sanitize(epoch) + "-" + Sanitize(agent_id);
}

std::string ReviewerHome::Root(std::string_view state_directory) const {
  return JoinPath(state_directory, member_.root_folder);
}

Result<void> ReviewerHome::CreateOwnerOnly(const std::string& path) const {
  mode_t refused = 0;
  Result<void> made = OwnerOnlyDirectory::CreateVerified(path, &refused);
  // A nonzero `refused` means the directory's mode was the reason, which gets this member's own
  // text. Other failures pass through unchanged.
  if (!made && refused != 0) {
    return Error::Make(member_.not_owner_only_code, std::string(member_.not_owner_only_code) + ": '" + path +
                                                        "' is mode " + DescribeMode(refused) +
                                                        std::string(member_.not_owner_only_tail));
  }
  return made;
}

Error ReviewerHome::NotEmpty(const std::string& directory) const {
  return Error::Make(member_.not_empty_code, std::string(member_.not_empty_code) + ": '" + directory + "'" +
                                                 std::string(member_.not_empty_tail));
}

Result<void> ReviewerHome::RequireEmpty(const std::string& directory) const {
  std::error_code ec;
  // A directory that cannot be read counts as not empty, so an error never passes for an empty
  // one.
  if (!std::filesystem::is_empty(directory, ec) || ec) return NotEmpty(directory);
  return Result<void>();
}

Result<std::string> ReviewerHome::Create(std::string_view state_directory, std::string_view epoch,
                                         std::string_view agent_id, const Logger& logger) const {
  return CreateFresh(state_directory, epoch, agent_id, logger, true);
}

Result<std::string> ReviewerHome::CreateFresh(std::string_view state_directory, std::string_view epoch,
                                              std::string_view agent_id, const Logger& logger,
                                              bool require_empty) const {
  const std::string root = Root(state_directory);
  if (Result<void> made = CreateOwnerOnly(root); !made) return made.error();
  const std::string directory = JoinPath(root, NameFor(epoch, agent_id));
  {
    HeldReviewerHomes& held = HeldHomes();
    std::lock_guard lock(held.mutex);
    // Tested before the leftover is deleted, because Delete would remove a live launch's directory
    // and drop its hold as well.
    if (held.paths.contains(ReviewerHomeFullPath(directory))) return NotEmpty(directory);
  }
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link also counts as a leftover.
  // Delete only logs a failure; what it could not remove is left for the creation and emptiness
  // checks below.
  if (std::filesystem::symlink_status(directory, ec).type() != std::filesystem::file_type::not_found) {
    Delete(directory, state_directory, logger);
  }
  if (Result<void> made = CreateOwnerOnly(directory); !made) return made.error();
  if (require_empty) {
    if (Result<void> empty = RequireEmpty(directory); !empty) return empty.error();
  }
  HeldReviewerHomes& held = HeldHomes();
  std::lock_guard lock(held.mutex);
  // The lock was not held during the file work, so another launch may have entered the same path
  // since the first test. The insert decides: the later one is refused.
  if (!held.paths.insert(ReviewerHomeFullPath(directory)).second) return NotEmpty(directory);
  return directory;
}

Result<ReviewerLaunchDirectory> ReviewerHome::CreateForLaunch(std::string_view state_directory, std::string_view epoch,
                                                              std::string_view agent_id, const Logger& logger) const {
  if (member_.holds_config_directories) {
    Result<OpenCodeReviewerDirs> dirs = CreateOpenCode(state_directory, epoch, agent_id, logger);
    if (!dirs) return dirs.error();
    // CreateOpenCode returns only the three inner directories, so the outer path is built again
    // from the same root and name that CreateFresh used.
    return ReviewerLaunchDirectory{JoinPath(Root(state_directory), NameFor(epoch, agent_id)), std::move(*dirs)};
  }
  Result<std::string> created = Create(state_directory, epoch, agent_id, logger);
  if (!created) return created.error();
  return ReviewerLaunchDirectory{std::move(*created), std::nullopt};
}

Result<OpenCodeReviewerDirs> ReviewerHome::CreateOpenCode(std::string_view state_directory, std::string_view epoch,
                                                          std::string_view agent_id, const Logger& logger) const {
  // The emptiness check is left out for the outer directory and made on each of the three inner
  // ones instead, as those are what the configuration is read from.
  Result<std::string> directory = CreateFresh(state_directory, epoch, agent_id, logger, false);
  if (!directory) return directory.error();
  const std::string& base = *directory;
  OpenCodeReviewerDirs dirs{.config_dir = JoinPath(base, "config"),
                            .home = JoinPath(base, "home"),
                            .config_home = JoinPath(base, "xdg-config")};
  for (const std::string* sub : {&dirs.config_dir, &dirs.home, &dirs.config_home}) {
    if (Result<void> made = CreateOwnerOnly(*sub); !made) return made.error();
    if (Result<void> empty = RequireEmpty(*sub); !empty) return empty.error();
  }
  return dirs;
}

void ReviewerHome::Delete(std::string_view path, std::string_view state_directory, const Logger& logger) const {
  const std::string root = ReviewerHomeFullPath(Root(state_directory));
  const std::string target = ReviewerHomeFullPath(path);
  // The added "/" keeps out the root itself and siblings that share its start: with root
  // "/s/homes", "/s/homes/a" passes and "/s/homes-old/a" does not. Any ".." was already folded
  // away, so it cannot lead outside.
  if (!target.starts_with(root + "/")) {
    logger.Log(member_.outside_root, target, root);
    return;
  }
  {
    HeldReviewerHomes& held = HeldHomes();
    std::lock_guard lock(held.mutex);
    // The hold ends even if the deletion then fails; a later Create of the same name finds the
    // leftover and tries again. Erasing a path that was never held does nothing.
    held.paths.erase(target);
  }
  if (Result<void> deleted = NoFollowTree::Delete(target); !deleted) {
    logger.Log(member_.delete_failed, target, deleted.error().message);
  }
}

void ReviewerHome::SweepStale(std::string_view state_directory, std::string_view epoch, const Logger& logger) const {
  // The closing "-" makes the epoch match whole: for epoch "12" the kept start ends in "12-",
  // which a directory of epoch "123" does not match.
  const std::string kept = std::string(member_.prefix) + Sanitize(epoch) + "-";
  ReviewerScratch::SweepStale(Root(state_directory), member_.prefix, kept, member_.sweep_label, logger,
                              [&](const std::string& path) { Delete(path, state_directory, logger); });
}

}  // namespace drav

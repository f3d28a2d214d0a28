/*
 * Hands out empty, owner-only scratch directories beneath one root and clears out those that other
 * owners left there. Create checks the root and its ancestors, builds a name from prefix, owner
 * and random digits, and passes it to CreatePrivate, which Child uses as well. SweepStale reads
 * the owner back out of each name through IsRunName. That works because neither the prefix nor the
 * sanitized owner can contain a dash, so a run name has exactly two.
 */
#include "core/fs/headless_run_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/utf8.h"
#include "core/fs/ancestor_chain.h"
#include "core/fs/no_follow_tree.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_exposure.h"
#include "core/fs/path_text.h"
#include "core/fs/secure_random.h"

namespace drav {
namespace {

// Create and IsRunName must agree on this length: a directory whose id has another length is not
// recognised as a run and the sweep leaves it.
constexpr size_t kRunIdDigits = 32;

std::string QuotedRunPath(std::string_view path) { return "'" + std::string(path) + "'"; }

bool IsAlphanumeric(std::string_view text) {
  // all_of is true for an empty range, so emptiness is tested separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); });
}

bool IsLowerHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

Error Refused(std::string message) { return Error::Make(HeadlessRunReason::kRefused, std::move(message)); }

// Why the root may not be swept, or none.
std::optional<std::string> RootViolation(const std::string& root) {
  struct stat followed {};
  // stat follows links, so a dangling link is reported here as missing; the lstat below looks at
  // the entry itself and catches a link that does resolve.
  if (::stat(root.c_str(), &followed) != 0) return "it does not exist";
  struct stat own {};
  if (::lstat(root.c_str(), &own) != 0) return "its access cannot be read: " + std::error_code(errno, std::generic_category()).message();
  if (S_ISLNK(own.st_mode)) return "it is a link";
  if (!S_ISDIR(own.st_mode)) return "it is not a directory";
  if ((own.st_mode & kGroupOtherMask) != 0) return "it is not mode 0700";
  return AncestorChain::Violation(root);
}

}  // namespace

HeadlessRunDirectory& HeadlessRunDirectory::operator=(HeadlessRunDirectory&& other) noexcept {
  // Without this test, self-assignment would delete the directory it is meant to keep.
  if (this != &other) {
    Dispose();
    path_ = std::move(other.path_);
    // A moved-from string has no guaranteed value, and a path left in it would let the other
    // object's destructor delete the tree now owned here.
    other.path_.clear();
  }
  return *this;
}

Result<HeadlessRunDirectory> HeadlessRunDirectory::Child(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return Error::Make(ErrorReason::kArgument, QuotedRunPath(name) + " is not a single directory name.");
  }
  return HeadlessRunRoot::CreatePrivate(JoinPath(path_, name));
}

void HeadlessRunDirectory::Dispose() noexcept {
  if (path_.empty()) return;
  // The path is given up before the deletion, so a later Dispose or the destructor finds it empty
  // and does nothing.
  std::string path = std::move(path_);
  path_.clear();
  (void)NoFollowTree::Delete(path);
}

HeadlessRunRoot::HeadlessRunRoot(std::string_view parent, std::string_view owner)
    : path_(JoinPath(parent, kDirectoryName)), owner_(Sanitize(owner)) {}

Result<HeadlessRunDirectory> HeadlessRunRoot::Create(std::string_view prefix) const {
  if (!IsAlphanumeric(prefix)) return Error::Make(ErrorReason::kArgument, QuotedRunPath(prefix) + " is not an alphanumeric prefix.");
  if (auto made = OwnerOnlyDirectory::CreateVerified(path_); !made) return made.error();
  if (std::optional<std::string> violation = AncestorChain::Violation(path_)) {
    return Refused(QuotedRunPath(path_) + " is not private: " + *violation + ".");
  }
  // Prefix "run" and owner "a_b" give "run-a_b-" followed by 32 digits.
  return CreatePrivate(JoinPath(path_, std::string(prefix) + "-" + owner_ + "-" + RandomHex(kRunIdDigits)));
}

Result<HeadlessRunDirectory> HeadlessRunRoot::CreatePrivate(const std::string& path) {
  if (auto made = OwnerOnlyDirectory::CreateVerified(path); !made) return made.error();
  std::error_code error;
  std::filesystem::directory_iterator entries(path, error);
  if (error) return Error::FromErrno(error.value(), "cannot list", path);
  // CreateVerified also accepts a directory that already exists, so emptiness is checked here; a
  // default-constructed iterator is the end, and a single entry is enough to refuse.
  if (entries != std::filesystem::directory_iterator()) return Refused(QuotedRunPath(path) + " is not empty.");
  return HeadlessRunDirectory(path);
}

std::optional<std::string> HeadlessRunRoot::SweepStale() const {
  const std::string not_swept = QuotedRunPath(path_) + " was not swept: ";
  try {
    struct stat st {};
    // A root that was never created leaves nothing to sweep and nothing to report.
    if (::lstat(path_.c_str(), &st) != 0) return std::nullopt;
    if (std::optional<std::string> violation = RootViolation(path_)) return not_swept + *violation + ".";
    // Names are gathered first because deleting entries while iterating leaves it unspecified
    // which ones the iterator still shows.
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(path_, error), end; !error && it != end; it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    // A listing that broke off deletes nothing, not even the names already gathered.
    if (error) return not_swept + error.message();
    for (const std::string& name : names) {
      std::optional<std::string> owner = IsRunName(name);
      // Names that do not parse and runs of this owner stay. A failed deletion is ignored so that
      // the remaining directories still get their turn.
      if (owner && *owner != owner_) (void)NoFollowTree::Delete(JoinPath(path_, name));
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return not_swept + e.what();
  }
}

std::string HeadlessRunRoot::Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(IsAsciiLetter(static_cast<char>(*p)) || IsAsciiDigit(static_cast<char>(*p)) ? static_cast<char>(*p) : '_');
      ++p;
      continue;
    }
    size_t length = json::Utf8SequenceLength(p, end);
    out.push_back('_');
    // A multi-byte character is skipped whole, so "é-1" becomes "__1"; a length of zero still
    // advances one byte, which keeps the loop finite.
    p += length == 0 ? 1 : length;
  }
  return out;
}

std::optional<std::string> HeadlessRunRoot::IsRunName(std::string_view name) {
  size_t first = name.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = name.find('-', first + 1);
  if (second == std::string_view::npos || name.find('-', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view prefix = name.substr(0, first);
  std::string_view id = name.substr(second + 1);
  if (!IsAlphanumeric(prefix) || id.size() != kRunIdDigits || !std::all_of(id.begin(), id.end(), IsLowerHex)) {
    return std::nullopt;
  }
  // In "run-a_b-<id>" the dashes are at 3 and 7, so the owner is the 3 characters from index 4.
  return std::string(name.substr(first + 1, second - first - 1));
}

}  // namespace drav

#pragma once

// Whether every directory above a path is private to the user: owned by root
// or the user, and writable by no other local user, whether through its
// mode, its group or its access-control list. A question that cannot be
// answered refuses the chain; nothing is changed.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct AncestorChain {
  // The first rule the chain above (and including) `path` breaks, as a short
  // text ("'/srv' is writable by others and not sticky"), or none when it is
  // private. Never throws.
  static std::optional<std::string> Violation(std::string_view path);
};

// The access ACL of one directory (its system.posix_acl_access attribute),
// read without following a link. No attribute, or a file system without
// ACLs, is no ACL.
struct DirectoryAcl {
  // "'<dir>': its ACL allows user:<name> write" (or group:<name>) for a
  // named entry that grants write to someone other than root or the user;
  // "the ACL of '<dir>' cannot be read" when it cannot be read.
  static std::optional<std::string> AncestorViolation(const std::string& dir);
  // True when the ACL has a named or a mask entry, so that the mode's group
  // bits do not say who may write; none when it cannot be read.
  static std::optional<bool> HasExtended(const std::string& dir);
};

// Whether a group holds the user alone, judged from the texts of /etc/group
// and /etc/passwd (none: the file could not be read). The answer is the
// reason it may hold someone else ("'bob' is a member"), or none.
struct SoleMemberGroup {
  static std::optional<std::string> Violation(gid_t gid, uid_t uid, const std::optional<std::string>& group_text,
                                              const std::optional<std::string>& passwd_text);
};

}  // namespace drav

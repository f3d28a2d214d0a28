/*
 * Decides whether anyone but root and the current user could change the directories above a path,
 * and describes the first problem found as text. AncestorChain::Violation reads the account files
 * once, then checks write access and after that ownership. Write access is judged from mode bits,
 * ACLs and, for group-writable directories, proof that the group has no other member. Whatever
 * cannot be read or understood counts as a problem, so none is returned only when every check gave
 * an answer.
 */
#include "core/fs/ancestor_chain.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <set>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/fs/path_exposure.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"

namespace drav {
namespace {

// The kernel's extended-attribute form of a POSIX ACL: a little-endian
// version word, then 8-byte entries of tag, permissions and id.
constexpr std::string_view kAccessAclAttribute = "system.posix_acl_access";
constexpr uint32_t kAclXattrVersion = 2;
// A valid attribute is 4 + 8n bytes long: five entries take 44.
constexpr size_t kAclHeaderBytes = 4;
constexpr size_t kAclEntryBytes = 8;
constexpr uint16_t kAclUserObj = 0x01;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOther = 0x20;
constexpr uint16_t kAclWrite = 0x02;

// One decoded ACL entry; `id` is used only with the tags for a named user or a named group.
struct AclEntry {
  uint16_t tag = 0;
  uint16_t permissions = 0;
  uint32_t id = 0;
};

uint32_t LittleEndian(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  // The step through unsigned char stops bytes from 0x80 up from being sign-extended into the
  // higher bits. The caller makes sure that `at + width` lies within the text.
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// The entries of the directory's access ACL: empty when it has none, none
// when the attribute cannot be read or is not an ACL.
std::optional<std::vector<AclEntry>> ReadAccessAcl(const std::string& dir) {
  std::string bytes;
  // The size is asked first and the value read second, so the ACL can change in between. After
  // four ERANGE failures `bytes` is empty, and the header check below turns that into none.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::lgetxattr(dir.c_str(), kAccessAclAttribute.data(), nullptr, 0);
    if (size < 0) {
      // No ACL, or a file system without ACLs, is a clear answer and gives an empty list, unlike a
      // failed read.
      if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>{};
      return std::nullopt;
    }
    bytes.resize(static_cast<size_t>(size));
    size = ::lgetxattr(dir.c_str(), kAccessAclAttribute.data(), bytes.data(), bytes.size());
    if (size >= 0) {
      bytes.resize(static_cast<size_t>(size));
      break;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>{};
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
    bytes.clear();
  }
  if (bytes.size() < kAclHeaderBytes || (bytes.size() - kAclHeaderBytes) % kAclEntryBytes != 0 ||
      LittleEndian(bytes, 0, 4) != kAclXattrVersion) {
    return std::nullopt;
  }
  std::vector<AclEntry> entries;
  for (size_t at = kAclHeaderBytes; at < bytes.size(); at += kAclEntryBytes) {
    AclEntry entry{static_cast<uint16_t>(LittleEndian(bytes, at, 2)),
                   static_cast<uint16_t>(LittleEndian(bytes, at + 2, 2)), LittleEndian(bytes, at + 4, 4)};
    switch (entry.tag) {
      case kAclUserObj:
      case kAclUser:
      case kAclGroupObj:
      case kAclGroup:
      case kAclMask:
      case kAclOther:
        entries.push_back(entry);
        break;
      default:
        return std::nullopt;  // a tag we cannot judge
    }
  }
  return entries;
}

std::string Quoted(std::string_view path) { return "'" + std::string(path) + "'"; }

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory passes.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ReadOrNull(const std::string& path) {
  auto text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Keeps empty parts, so "a::b" has three and an empty text has one; the field counts checked for
// account lines depend on that. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The lines returned are never empty, which IsNetgroupLine needs before it calls front().
std::vector<std::string_view> AccountLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : Split(text, '\n')) {
    line = TrimAscii(line);
    if (!line.empty() && line.front() != '#') lines.push_back(line);
  }
  return lines;
}

// The whole field must be digits and fit 32 bits; "4294967296" gives none.
std::optional<uint32_t> AccountId(std::string_view field) {
  if (field.empty()) return std::nullopt;
  for (char c : field) {
    if (!IsAsciiDigit(c)) return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// In the compat form of the account files, such lines pull in or exclude entries from another
// source, so the file alone no longer shows who belongs.
bool IsNetgroupLine(std::string_view line) { return line.front() == '+' || line.front() == '-'; }

std::optional<std::string> UnixWriteViolation(std::string_view path, uid_t uid,
                                              const std::optional<std::string>& group_text,
                                              const std::optional<std::string>& passwd_text) {
  const std::vector<std::string> open_to_others = DirectoryExposure::GrantingWrite(path, kOtherWriteBit);
  if (!open_to_others.empty()) return Quoted(open_to_others.front()) + " is writable by others and not sticky";
  // Every ancestor's ACL is checked, not just those with open mode bits, because a named entry can
  // grant write that the "others" bits don't show.
  for (const std::string& dir : DirectoryExposure::Ancestors(path)) {
    if (auto violation = DirectoryAcl::AncestorViolation(dir)) return violation;
  }
  // A group-writable directory passes only if its group is shown to contain this user alone and it
  // has no extended ACL.
  for (const std::string& dir : DirectoryExposure::GrantingWrite(path, kGroupWriteBit)) {
    const std::string writable = Quoted(dir) + " is writable by its group and not sticky";
    std::optional<gid_t> gid = FileOwner::GroupOf(dir);
    if (!gid) return writable + ", and its group cannot be read";
    if (auto violation = SoleMemberGroup::Violation(*gid, uid, group_text, passwd_text)) {
      return Quoted(dir) + " is writable by group " + std::to_string(*gid) + " and not sticky: " + *violation;
    }
    // Stricter than the ACL check above: an entry that names only root or this user passes there
    // but is refused here. With an extended ACL the mode's group bits hold the mask, not the
    // group's own rights.
    std::optional<bool> extended = DirectoryAcl::HasExtended(dir);
    if (!extended) return writable + ", and whether it has an extended ACL cannot be read";
    if (*extended) return writable + ", and has an extended ACL, so its mode does not say who can write";
  }
  return std::nullopt;
}

// Turns the exception into none, so the caller can name the directory or link concerned.
std::optional<uid_t> OwnerOrNone(std::string_view path) {
  try {
    return FileOwner::Of(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> UnixOwnerViolation(std::string_view path, uid_t uid) {
  for (const std::string& dir : DirectoryExposure::Ancestors(path)) {
    if (!IsDirectory(dir)) return Quoted(dir) + " is missing";
    // Passed over before its owner is read; the second loop checks the owners of the links that
    // Links returns.
    if (DirectoryExposure::IsLinkOutsideStickyDirectory(dir)) continue;
    std::optional<uid_t> owner = OwnerOrNone(dir);
    if (!owner) return "the owner of " + Quoted(dir) + " cannot be read";
    // Root and the current user are the only accepted owners.
    if (*owner != 0 && *owner != uid) return Quoted(dir) + " is owned by uid " + std::to_string(*owner);
  }
  for (const std::string& link : DirectoryExposure::Links(path)) {
    std::optional<uid_t> owner = OwnerOrNone(link);
    if (!owner) return "the owner of the link " + Quoted(link) + " cannot be read";
    if (*owner != 0 && *owner != uid) return "the link " + Quoted(link) + " is owned by uid " + std::to_string(*owner);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AncestorChain::Violation(std::string_view path) {
  try {
    const uid_t uid = FileOwner::EffectiveUserId();
    const std::optional<std::string> group_text = ReadOrNull("/etc/group");
    const std::optional<std::string> passwd_text = ReadOrNull("/etc/passwd");
    if (auto violation = UnixWriteViolation(path, uid, group_text, passwd_text)) return violation;
    return UnixOwnerViolation(path, uid);
  } catch (const std::exception& e) {
    return "the chain above " + Quoted(path) + " cannot be checked: " + e.what();
  }
}

std::optional<std::string> DirectoryAcl::AncestorViolation(const std::string& dir) {
  std::optional<std::vector<AclEntry>> entries = ReadAccessAcl(dir);
  if (!entries) return "the ACL of " + Quoted(dir) + " cannot be read";
  const uid_t uid = FileOwner::EffectiveUserId();
  for (const AclEntry& entry : *entries) {
    // Each entry is judged by its own bits without applying the mask: user:1001 with write is
    // reported even when the mask takes write away. Owner, owning group and others are left to the
    // mode checks.
    if ((entry.permissions & kAclWrite) == 0) continue;
    if (entry.tag == kAclUser && entry.id != 0 && entry.id != uid) {
      return Quoted(dir) + ": its ACL allows user:" + FileOwner::UserName(entry.id) + " write";
    }
    // Any named group with write is refused, without looking at its members.
    if (entry.tag == kAclGroup) return Quoted(dir) + ": its ACL allows group:" + FileOwner::GroupName(entry.id) + " write";
  }
  return std::nullopt;
}

// The three base entries say no more than the mode does; a named user, a named group or a mask
// makes the ACL extended.
std::optional<bool> DirectoryAcl::HasExtended(const std::string& dir) {
  std::optional<std::vector<AclEntry>> entries = ReadAccessAcl(dir);
  if (!entries) return std::nullopt;
  for (const AclEntry& entry : *entries) {
    if (entry.tag == kAclUser || entry.tag == kAclGroup || entry.tag == kAclMask) return true;
  }
  return false;
}

std::optional<std::string> SoleMemberGroup::Violation(gid_t gid, uid_t uid,
                                                      const std::optional<std::string>& group_text,
                                                      const std::optional<std::string>& passwd_text) {
  if (!group_text) return "/etc/group cannot be read";
  if (!passwd_text) return "/etc/passwd cannot be read";
  // Several account names can share one uid, and the group file lists names, so all names of this
  // uid are collected first.
  std::set<std::string, std::less<>> user_names;
  bool in_group = false;
  for (std::string_view line : AccountLines(*passwd_text)) {
    std::vector<std::string_view> fields = Split(line, ':');
    std::optional<uint32_t> account_uid = fields.size() == 7 ? AccountId(fields[2]) : std::nullopt;
    std::optional<uint32_t> primary_gid = fields.size() == 7 ? AccountId(fields[3]) : std::nullopt;
    // One unreadable line fails the whole check, since it could hide another member of the group.
    if (IsNetgroupLine(line) || !account_uid || !primary_gid) {
      return "/etc/passwd has a line that cannot be read as a local account";
    }
    if (*account_uid == uid) user_names.emplace(fields[0]);
    if (*primary_gid == gid) {
      // Primary membership appears only in the passwd file, so a look at the group's member list
      // alone would miss this account.
      if (*account_uid != uid) return "account '" + std::string(fields[0]) + "' has it as its primary group";
      in_group = true;
    }
  }
  bool listed = false;
  for (std::string_view line : AccountLines(*group_text)) {
    std::vector<std::string_view> fields = Split(line, ':');
    std::optional<uint32_t> line_gid = fields.size() == 4 ? AccountId(fields[2]) : std::nullopt;
    if (IsNetgroupLine(line) || !line_gid) return "/etc/group has a line that cannot be read as a local group";
    // The scan goes on after a match, because the same gid may appear on several lines and each
    // can add members.
    if (*line_gid != gid) continue;
    listed = true;
    for (std::string_view member : Split(fields[3], ',')) {
      member = TrimAscii(member);
      if (member.empty()) continue;
      // For gid 1000, "dev:x:1000:" adds no one, while "dev:x:1000:ops" is refused unless "ops" is
      // another name of this uid.
      if (!user_names.contains(member)) return "'" + std::string(member) + "' is a member";
      in_group = true;
    }
  }
  if (!listed) return "/etc/group does not list it";
  // Reached when the group has no foreign member but neither file places this user in it, so the
  // claim of a sole member isn't proven.
  if (!in_group) return "this user is not shown to be in it";
  return std::nullopt;
}

}  // namespace drav

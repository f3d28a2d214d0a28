#pragma once

// Textual operations on POSIX paths ("/" only; a backslash is an ordinary
// character). Nothing here looks at the file system except CurrentDirectory
// and ReadLinkText.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

inline bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The non-empty segments between "/" separators.
std::vector<std::string> SplitPath(std::string_view path);

// `base` + "/" + `name`, without doubling a separator at the junction.
std::string JoinPath(std::string_view base, std::string_view name);

// `base` followed by each of `parts`, joined one by one as JoinPath joins.
std::string JoinPathParts(std::string_view base, std::initializer_list<std::string_view> parts);

// The path made absolute against the current directory, with "." and ".."
// removed textually (never above "/") and no trailing "/" except for "/".
// When the current directory cannot be read (it was deleted), a relative
// path stays relative, and so lies under no absolute root.
std::string FullPath(std::string_view path);

// The parent directory of a full path ("/" for "/" and for "/x").
std::string ParentPath(std::string_view full_path);

// The last element of a path: what follows its last "/", or the whole path
// when it has none ("" for a path that ends in "/").
std::string_view FileNamePart(std::string_view path);

// The directory part of a path ("/" for "/x"); none when it has none.
std::optional<std::string> DirectoryPart(std::string_view path);

// True when `path` equals `root` or lies under it, comparing exactly: "/ab"
// is not under "/a". Both are expected to be full paths.
bool PathIsUnder(std::string_view path, std::string_view root);

// True for a name that can only ever name an entry directly in a directory:
// not empty, at most 255 bytes, not "." or "..", and without "/", "\\" or a
// control character. Ids from outside pass this before they name a file.
bool IsPlainFileName(std::string_view name);

// The current directory; none when it cannot be read.
std::optional<std::string> CurrentDirectory();

// The target text of a symbolic link; none (errno set) when it cannot be read.
std::optional<std::string> ReadLinkText(const std::string& path);

}  // namespace drav

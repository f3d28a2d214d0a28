/*
 * Takes POSIX paths apart and puts them together as text, with two helpers that ask the system for
 * the current directory and a link's target. FullPath is the central step: it splits, drops "."
 * and "..", and rebuilds the form that ParentPath and PathIsUnder expect. Because ".." is removed
 * without looking at links, the result can name another file than the kernel would reach.
 */
#include "core/fs/path_text.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace drav {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty pieces are dropped, so "//a///b/" gives "a" and "b"; "." and ".." are kept for the
    // caller to interpret.
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

std::string JoinPath(std::string_view base, std::string_view name) {
  std::string joined(base);
  // An empty base adds no separator, so a relative name stays relative instead of moving under
  // "/".
  if (!joined.empty() && joined.back() != '/' && !name.starts_with('/')) joined.push_back('/');
  joined.append(name);
  return joined;
}

std::string JoinPathParts(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string path(base);
  for (std::string_view part : parts) path = JoinPath(path, part);
  return path;
}

std::string FullPath(std::string_view path) {
  std::string absolute;
  if (IsAbsolutePath(path)) {
    absolute = path;
  } else if (std::optional<std::string> current = CurrentDirectory()) {
    absolute = JoinPath(*current, path);
  } else {
    return std::string(path);
  }
  std::vector<std::string> kept;
  for (std::string& segment : SplitPath(absolute)) {
    if (segment == ".") continue;
    if (segment == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a"; "/a/./b/../c/" becomes
      // "/a/c".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(segment));
  }
  std::string full;
  for (const std::string& segment : kept) full += "/" + segment;
  return full.empty() ? "/" : full;
}

std::string ParentPath(std::string_view full_path) {
  size_t slash = full_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(full_path.substr(0, slash));
}

std::string_view FileNamePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> DirectoryPart(std::string_view path) {
  if (path.find('/') == std::string_view::npos) return std::nullopt;
  return ParentPath(path);
}

bool PathIsUnder(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (!path.starts_with(root)) return false;
  // A root ending in "/" already supplies the boundary; otherwise the next character must be a
  // separator, which keeps "/ab" out of "/a".
  return root.ends_with('/') || (path.size() > root.size() && path[root.size()] == '/');
}

std::optional<std::string> CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  buffer.resize(buffer.find('\0'));
  return buffer;
}

std::optional<std::string> ReadLinkText(const std::string& path) {
  std::string buffer(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink(2) cuts long targets silently and adds no NUL, so a completely filled buffer may be
    // a cut one and is doubled for another try.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool IsPlainFileName(std::string_view name) {
  constexpr size_t kMaxFileName = 255;
  if (name.empty() || name.size() > kMaxFileName || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast keeps UTF-8 names acceptable.
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace drav

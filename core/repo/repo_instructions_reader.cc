/*
 * Reads agent instruction files out of one fixed commit through a chain of git commands. The top
 * tree is listed first, the root files in it are read, their import lines are collected, and those
 * paths are listed in batches and read in turn; the result is then trimmed to the limits and
 * hashed. One object per read holds the commit, the objects already taken, the notes and the first
 * failure, so its steps must run in that order. The outer method adds the time limit and turns a
 * stopped read into a reason.
 */
#include "core/repo/repo_instructions_reader.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include "core/async/clock.h"
#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/base/text_pattern.h"
#include "core/base/utf8.h"
#include "core/git/git_runner.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The "@" must start the line or follow white space, so "me@host" is no import. The group runs to
// the next white space and therefore keeps punctuation: "@docs/a.md," captures "docs/a.md,".
const TextPattern& ImportPattern() {
  static const TextPattern pattern(R"((?<!\S)@(\S+))");
  return pattern;
}

// Gives at least one part, even for empty text, and keeps empty parts: "a//b" split at "/" gives
// "a", "" and "b". The parts are views into the text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool IsRootName(std::string_view path) {
  return std::any_of(std::begin(RepoInstructionsReader::kRootNames), std::end(RepoInstructionsReader::kRootNames),
                     [&](std::string_view name) { return EqualsIgnoreAsciiCase(path, name); });
}

size_t ContentBytes(const std::vector<RepoInstructionFile>& files) {
  size_t total = 0;
  for (const RepoInstructionFile& file : files) total += file.content.size();
  return total;
}

std::string LargerThan(std::string_view name) {
  return std::string(name) + ": larger than " + std::to_string(RepoInstructionsReader::kMaxFileBytes) + " bytes";
}

// One read's state: the commit, the objects read so far, the notes and the
// first failure of a command the read cannot do without.
class InstructionRead {
 public:
  InstructionRead(GitRunner& git, std::string root, CancelToken cancel)
      : git_(git), root_(std::move(root)), cancel_(std::move(cancel)) {}

  asio::awaitable<RepoInstructionsRead> Run() {
    std::string not_read;
    const std::optional<std::string> top = co_await ListOriginHead(not_read);
    if (!top) co_return RepoInstructionsRead::Not(not_read);

    std::vector<RepoInstructionFile> roots = co_await ReadRoots(*top);
    // Tested before failure_, because a git call that was stopped also records a failure. The
    // empty reason is a placeholder that ReadAsync replaces.
    if (Stopped()) co_return RepoInstructionsRead::Not("");
    if (failure_) co_return RepoInstructionsRead::Not(*failure_);

    const std::vector<std::string> imports = ImportsOf(roots);
    // With 250 distinct imports, 200 are looked up and the other 50 start the left-out count.
    const size_t looked_up = std::min(imports.size(), RepoInstructionsReader::kMaxImportsLookedUp);
    std::map<std::string, RepoInstructionsReader::TreeEntry> listed;
    if (std::optional<std::string> stop = co_await ListImports(imports, looked_up, listed)) {
      co_return RepoInstructionsRead::Not(*stop);
    }

    size_t left_out = imports.size() - looked_up;
    std::vector<RepoInstructionFile> imported = co_await ReadImports(imports, looked_up, listed, roots, left_out);
    if (Stopped()) co_return RepoInstructionsRead::Not("");
    if (failure_) co_return RepoInstructionsRead::Not(*failure_);
    co_return RepoInstructionsRead{FitToLimits(std::move(roots), std::move(imported), left_out), ""};
  }

  // The read's own limit or the caller ended it.
  bool Stopped() const { return cancel_.IsCancelled(); }

 private:
  // The listing of origin/HEAD's top tree, with commit_ set to the commit it
  // names; none with the reason when origin/HEAD is missing or unreadable.
  asio::awaitable<std::optional<std::string>> ListOriginHead(std::string& not_read) {
    // Only success matters here; the ref's name is not used.
    if (!co_await Git({"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"})) {
      not_read = "origin/HEAD is not set";
      co_return std::nullopt;
    }
    const std::optional<std::string> resolved =
        co_await Git({"rev-parse", "--verify", "--end-of-options", "origin/HEAD^{commit}"});
    if (!resolved) {
      not_read = "origin/HEAD could not be resolved";
      co_return std::nullopt;
    }
    // Later commands use this resolved commit name and not origin/HEAD, so a fetch that moves the
    // ref during the read cannot mix two commits. Trimming removes the newline that rev-parse
    // prints.
    commit_ = std::string(TrimAscii(json::ToValidUtf8(*resolved)));
    std::optional<std::string> top = co_await Git({"ls-tree", "-z", "-l", commit_});
    if (!top) not_read = "origin/HEAD could not be listed";
    co_return top;
  }

  // The instruction files at the top of the tree; stops early when the read
  // is stopped.
  asio::awaitable<std::vector<RepoInstructionFile>> ReadRoots(const std::string& top) {
    std::vector<RepoInstructionFile> roots;
    for (const RepoInstructionsReader::TreeEntry& entry : RepoInstructionsReader::ParseTree(top)) {
      if (!IsRootName(entry.path)) continue;
      // A root that yields no file is dropped here; whether that also ends the read depends on
      // failure_, which Run tests afterwards.
      if (std::optional<RepoInstructionFile> file = co_await ReadEntry(entry, entry.path)) {
        roots.push_back(std::move(*file));
      }
      if (Stopped()) break;
    }
    co_return roots;
  }

  // The imports the roots name, each once, in the order first named.
  static std::vector<std::string> ImportsOf(const std::vector<RepoInstructionFile>& roots) {
    std::vector<std::string> imports;
    std::set<std::string> seen;
    for (const RepoInstructionFile& root : roots) {
      for (std::string& path : RepoInstructionImports::Of(root.content)) {
        // Of already removes duplicates within one file; this set removes those shared between
        // root files.
        if (seen.insert(path).second) imports.push_back(std::move(path));
      }
    }
    return imports;
  }

  // Lists the first looked_up imports into listed, a few to a command; the
  // reason the read ends when a listing fails or the read is stopped.
  asio::awaitable<std::optional<std::string>> ListImports(
      const std::vector<std::string>& imports, size_t looked_up,
      std::map<std::string, RepoInstructionsReader::TreeEntry>& listed) {
    // 150 imports make two commands, for the index ranges 0 to 99 and 100 to 149.
    for (size_t chunk = 0; chunk < looked_up; chunk += RepoInstructionsReader::kImportsPerListing) {
      const size_t end = std::min(looked_up, chunk + RepoInstructionsReader::kImportsPerListing);
      // The literal option makes git take characters such as "*" in an import as written, and "--"
      // keeps a path that begins with "-" from being read as an option.
      std::vector<std::string> args{"--literal-pathspecs", "ls-tree", "-z", "-l", commit_, "--"};
      args.insert(args.end(), imports.begin() + static_cast<ptrdiff_t>(chunk),
                  imports.begin() + static_cast<ptrdiff_t>(end));
      const std::optional<std::string> listing = co_await Required(std::move(args));
      if (Stopped()) co_return "";
      // The dereference holds because Required sets failure_ whenever it returns none.
      if (!listing) co_return *failure_;
      for (RepoInstructionsReader::TreeEntry& entry : RepoInstructionsReader::ParseTree(*listing)) {
        // The key is copied out first, since the entry that owns the path is moved into the map.
        std::string path = entry.path;
        listed.emplace(std::move(path), std::move(entry));
      }
    }
    co_return std::nullopt;
  }

  // Reads the listed imports while the file and attempt limits allow,
  // counting the rest in left_out; stops early when the read is stopped.
  asio::awaitable<std::vector<RepoInstructionFile>> ReadImports(
      const std::vector<std::string>& imports, size_t looked_up,
      const std::map<std::string, RepoInstructionsReader::TreeEntry>& listed,
      const std::vector<RepoInstructionFile>& roots, size_t& left_out) {
    std::vector<RepoInstructionFile> imported;
    size_t attempts = 0;
    for (size_t i = 0; i < looked_up; ++i) {
      auto entry = listed.find(imports[i]);
      // A path the commit does not have is passed over without a note and without using up an
      // attempt; an "@name" in prose often ends here.
      if (entry == listed.end()) continue;
      // Roots count toward the file limit: with 3 roots, the tenth import is left out. Attempts
      // include those that yield no file, which bounds the number of git commands even when many
      // imports are rejected.
      if (roots.size() + imported.size() >= RepoInstructionsReader::kMaxFiles ||
          attempts >= RepoInstructionsReader::kMaxImportAttempts) {
        ++left_out;
        continue;
      }
      ++attempts;
      if (std::optional<RepoInstructionFile> file = co_await ReadEntry(entry->second, imports[i])) {
        imported.push_back(std::move(*file));
      }
      if (Stopped()) break;
    }
    co_return imported;
  }

  // The roots and as many imports as fit the upload limits, with a note for
  // each import left out.
  RepoInstructionSet FitToLimits(std::vector<RepoInstructionFile> roots, std::vector<RepoInstructionFile> imported,
                                 size_t left_out) {
    if (left_out > 0) {
      skipped_.push_back(std::to_string(left_out) + " more import(s) left out to fit the upload limits");
    }
    // Drops from the back, so the imports named first survive longest. Roots are not dropped, and
    // the loop ends once no import remains.
    while (!imported.empty() && RepoInstructionsReader::OverLimits(roots, imported)) {
      skipped_.push_back(imported.back().path + ": left out to fit the upload limits");
      imported.pop_back();
    }
    RepoInstructionSet set;
    // Computed before the vectors are moved from. It can be true only when the loop above ran out
    // of imports, which means the roots alone are too large.
    set.over_limits = RepoInstructionsReader::OverLimits(roots, imported);
    set.files = std::move(roots);
    set.files.insert(set.files.end(), std::make_move_iterator(imported.begin()),
                     std::make_move_iterator(imported.end()));
    set.digest = RepoInstructionsDigest::Of(set.files);
    set.skipped = std::move(skipped_);
    return set;
  }

  // Standard output as git wrote it; none for a failure of any kind.
  asio::awaitable<std::optional<std::string>> Git(std::vector<std::string> args) {
    if (Stopped()) co_return std::nullopt;
    GitRunSpec spec;
    spec.directory = root_;
    spec.timeout = RepoInstructionsReader::kCommandLimit;
    spec.max_output_bytes = RepoInstructionsReader::kMaxCommandOutput;
    Result<std::string> output = co_await git_.RunGitCaptureBytes(std::move(spec), cancel_, std::move(args));
    if (!output) co_return std::nullopt;
    co_return std::move(*output);
  }

  // As Git; a failure is remembered as the read's reason when it is the
  // first.
  asio::awaitable<std::optional<std::string>> Required(std::vector<std::string> args) {
    // Kept before the arguments are moved away. For a show command it is "commit:path"; for a
    // batch listing it is the last path of the batch.
    const std::string last = args.back();
    std::optional<std::string> output = co_await Git(std::move(args));
    if (!output && !failure_) failure_ = "git could not read " + last;
    co_return output;
  }

  asio::awaitable<std::optional<std::string>> Show(const std::string& path) {
    co_return co_await Required({"show", commit_ + ":" + path});
  }

  // Both parameters are taken by value, because a link replaces the entry with its target while
  // the name must stay the link's own path. An empty result alone does not say why: a failed
  // command sets failure_ and ends the whole read, whereas an unsuitable file is just left out.
  asio::awaitable<std::optional<RepoInstructionFile>> ReadEntry(RepoInstructionsReader::TreeEntry entry,
                                                                std::string name) {
    if (entry.IsSymlink()) {
      const std::optional<std::string> link = co_await Show(entry.path);
      if (!link) co_return std::nullopt;
      std::string target = json::ToValidUtf8(*link);
      while (!target.empty() && target.back() == '\n') target.pop_back();
      if (target.starts_with("/")) co_return std::nullopt;
      const size_t slash = entry.path.rfind('/');
      const std::string directory = slash == std::string::npos ? "" : entry.path.substr(0, slash + 1);
      // A link's text is relative to the link's directory. For "docs/a.md" pointing to
      // "../CLAUDE.md", "docs/../CLAUDE.md" normalizes to "CLAUDE.md"; with "../../x" it would
      // climb out of the root and be rejected.
      const std::optional<std::string> inside = RepoInstructionImports::Normalize(directory + target);
      if (!inside) co_return std::nullopt;
      const std::optional<std::string> listing =
          co_await Required({"--literal-pathspecs", "ls-tree", "-z", "-l", commit_, "--", *inside});
      if (!listing) co_return std::nullopt;
      std::vector<RepoInstructionsReader::TreeEntry> entries = RepoInstructionsReader::ParseTree(*listing);
      if (entries.size() != 1) co_return std::nullopt;
      // The target is not tested for being a link again, so a link to a link fails the IsFile test
      // below, as does a link to a directory.
      entry = std::move(entries.front());
    }
    // An object is taken once per read, by its hash. If AGENTS.md links to CLAUDE.md, or holds the
    // same bytes, whichever is listed first is kept and the other is dropped without a note. The
    // insert runs only for regular files.
    if (!entry.IsFile() || !read_objects_.insert(entry.sha).second) co_return std::nullopt;
    // Uses the listed size to avoid fetching a large object. An unknown size of -1 passes and is
    // caught by the second test below.
    if (entry.size > RepoInstructionsReader::kMaxFileBytes) {
      skipped_.push_back(LargerThan(name));
      co_return std::nullopt;
    }
    const std::optional<std::string> bytes = co_await Show(entry.path);
    if (!bytes) co_return std::nullopt;
    if (bytes->find('\0') != std::string::npos) {
      skipped_.push_back(name + ": not text");
      co_return std::nullopt;
    }
    std::string text = json::ToValidUtf8(*bytes);
    // Measured again on the converted text, since that is what gets hashed and counted against the
    // set limit, and its length can differ from the listed size.
    if (text.size() > static_cast<size_t>(RepoInstructionsReader::kMaxFileBytes)) {
      skipped_.push_back(LargerThan(name));
      co_return std::nullopt;
    }
    std::string sha = Sha256Hex(text);
    co_return RepoInstructionFile{std::move(name), std::move(sha), std::move(text)};
  }

  GitRunner& git_;
  const std::string root_;
  const CancelToken cancel_;
  std::string commit_;
  // Hashes of the objects already taken, shared by roots and imports.
  std::set<std::string> read_objects_;
  std::vector<std::string> skipped_;
  // Once set, it is not overwritten, and Run gives up the whole set because of it.
  std::optional<std::string> failure_;
};

}  // namespace

RepoInstructionImports::Fence RepoInstructionImports::FenceMarker(std::string_view line) {
  size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  // Four spaces of indent or a blank line give no fence. Tabs are not counted as indent, so a line
  // starting with a tab gives none either.
  if (indent > 3 || indent == line.size()) return {};
  const char character = line[indent];
  if (character != '`' && character != '~') return {};
  size_t run = 0;
  while (indent + run < line.size() && line[indent + run] == character) ++run;
  if (run < 3) return {};
  return {true, character, run};
}

std::vector<std::string> RepoInstructionImports::Of(std::string_view content) {
  std::vector<std::string> imports;
  std::set<std::string> seen;
  std::optional<Fence> open;
  for (std::string_view line : Split(content, '\n')) {
    const Fence fence = FenceMarker(line);
    if (open) {
      // A closing fence needs the same character and at least the opening length: a block opened
      // with four backticks is not closed by three. Only white space may follow, so a line with a
      // language name stays inside the block. A fence that is never closed hides the rest of the
      // file.
      if (fence.is_fence && fence.character == open->character && fence.run >= open->run) {
        const size_t after = line.find(std::string(fence.run, fence.character)) + fence.run;
        if (line.find_first_not_of(" \t\r", after) == std::string_view::npos) open.reset();
      }
      continue;
    }
    if (fence.is_fence) {
      open = fence;
      continue;
    }
    for (const TextPattern::Match& match : ImportPattern().FindAll(line)) {
      const std::optional<std::string> group = match.Group(line, 1);
      if (!group) continue;
      std::optional<std::string> path = Normalize(*group);
      // The set gets a copy before the path is moved into the result.
      if (path && seen.insert(*path).second) imports.push_back(std::move(*path));
    }
  }
  return imports;
}

std::optional<std::string> RepoInstructionImports::Normalize(std::string_view path) {
  // The colon test rejects any path with ":" as its second character, whatever the first one is.
  if (path.empty() || path.starts_with("/") || path.starts_with("~") || path.find('\\') != std::string_view::npos ||
      (path.size() >= 2 && path[1] == ':')) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  for (std::string_view part : Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../b" gives "b", but "a/../../b" gives none, because the second ".." finds nothing left
      // to remove. The climb is refused even if later parts would lead back inside.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // Paths such as "." or "a/.." name the root itself, which is no file.
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

std::string RepoInstructionsDigest::Of(const std::vector<RepoInstructionFile>& files) {
  // Sorts pointers so that neither the caller's order nor the file contents are touched or copied.
  std::vector<const RepoInstructionFile*> sorted;
  for (const RepoInstructionFile& file : files) sorted.push_back(&file);
  std::sort(sorted.begin(), sorted.end(),
            [](const RepoInstructionFile* a, const RepoInstructionFile* b) { return a->path < b->path; });
  std::string text;
  for (const RepoInstructionFile* file : sorted) {
    text += file->path;
    // The separators keep neighbouring fields apart, so different pairs of path and hash do not
    // run together into the same text. Changing this layout changes the digest of every non-empty
    // set.
    text += '\0';
    text += file->sha256;
    text += '\n';
  }
  return Sha256Hex(text);
}

std::vector<RepoInstructionsReader::TreeEntry> RepoInstructionsReader::ParseTree(std::string_view output) {
  const std::string text = json::ToValidUtf8(output);
  std::vector<TreeEntry> entries;
  // Each record ends with a zero byte, so the split leaves an empty last part, which has no tab
  // and is skipped.
  for (std::string_view record : Split(text, '\0')) {
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    std::vector<std::string_view> fields;
    // git pads the size column with spaces; dropping the empty fields leaves mode, type, hash and
    // size. The path is cut off at the first tab beforehand, so spaces in it do no harm.
    for (std::string_view field : Split(record.substr(0, tab), ' ')) {
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() != 4) continue;
    int64_t size = -1;
    const auto [end, error] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), size);
    // The whole field must be a number. A directory shows "-" there and gets -1, as would "12x".
    if (error != std::errc() || end != fields[3].data() + fields[3].size()) size = -1;
    entries.push_back(TreeEntry{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), size,
                                std::string(record.substr(tab + 1))});
  }
  return entries;
}

bool RepoInstructionsReader::OverLimits(const std::vector<RepoInstructionFile>& roots,
                                        const std::vector<RepoInstructionFile>& imports) {
  // Both limits are inclusive: 12 files with exactly 196608 bytes still fit. Only contents are
  // counted, not paths or hashes.
  return roots.size() + imports.size() > kMaxFiles || ContentBytes(roots) + ContentBytes(imports) > kMaxSetBytes;
}

asio::awaitable<RepoInstructionsRead> RepoInstructionsReader::ReadAsync(std::string checkout_root,
                                                                        CancelToken cancel) {
  TimeLimit limit = co_await TimeLimit::Start(git_.clock(), kReadLimit, cancel);
  // Runs on the limit's token and not on the caller's, so the time limit can stop the git commands
  // as well.
  InstructionRead read(git_, std::move(checkout_root), limit.Token());
  RepoInstructionsRead answer = co_await read.Run();
  // A read that finished keeps its set, whatever fired after.
  if (answer.set) co_return answer;
  // The caller's own token is asked before the time limit, so a cancelled read is reported as
  // cancelled even if the limit has expired too. Both tests come before the plain answer, whose
  // reason may be empty or name a command that was merely interrupted.
  if (cancel.IsCancelled()) co_return RepoInstructionsRead::Not("the read was cancelled");
  if (limit.Expired()) {
    co_return RepoInstructionsRead::Not("reading them took longer than " + std::to_string(kReadLimit.count()) +
                                        " seconds");
  }
  co_return answer;
}

}  // namespace drav

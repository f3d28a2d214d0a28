/*
 * Downloads a batch of attachments into a hidden staging directory under the root and renames that
 * directory into place once each download has succeeded, so readers of the final path see a whole
 * batch. A gate keyed by root admits one fetch at a time; behind it the root is checked and
 * created, stale staging is swept, and the ids are fetched in order through a sink that enforces
 * the size cap. The batch object removes its staging directory on the ways out that do not reach
 * the commit. The store part removes directories left by agents that are gone or by launches that
 * were not kept.
 */
#include "daemon/worktrees/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/fs/unique_fd.h"
#include "core/http/content_disposition.h"
#include "core/http/retry.h"
#include "core/store/agent_process_stores.h"
#include "daemon/worktrees/contained_tree.h"

namespace drav {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Both sweeps recognise half-made batches by this prefix alone, so the staging name must start
// with it and a final batch name must not.
constexpr std::string_view kPendingPrefix = ".pending-";
// A download the fetch refuses (status, size, name): its text becomes the
// fetch's error, unlike a failure of the exchange itself.
constexpr std::string_view kRefusedDownload = "attachment_refused";

Error Refused(std::string message) { return Error::Make(kRefusedDownload, std::move(message)); }

// Uses lstat, so a dangling link counts as a taken name. A directory, or a path that cannot be
// examined, does not.
bool NonDirectoryAt(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Writes one download into a new file of the staging directory, counting
// every byte against the cap.
class AttachmentFileSink final : public IResponseBodySink {
 public:
  AttachmentFileSink(std::string staging, std::string id) : staging_(std::move(staging)), id_(std::move(id)) {}

  // Runs before the first Write, which needs the file opened here. It refuses on the headers alone
  // where it can, so an oversized or unnameable download leaves no file behind.
  Result<void> Begin(int, const HttpHeaders& headers) override {
    if (const std::optional<std::string> length = headers.Get("Content-Length")) {
      uint64_t declared = 0;
      const std::string_view text = Trim(*length);
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
      // A declared length is only an early way out: 10485760 passes, 10485761 is refused, and so
      // is a number too large for 64 bits. A missing or unparsable length passes, because Write
      // counts the real bytes.
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && end == text.data() + text.size() && declared > AttachmentFetcher::kSizeCap)) {
        return Refused(std::string(AttachmentFetcher::kCapMessage));
      }
    }
    const std::optional<std::string> disposition = headers.Get("Content-Disposition");
    std::optional<std::string> name = AttachmentFetcher::StoredName(
        disposition ? ContentDispositionFileName(*disposition) : std::nullopt, id_);
    if (!name) return Refused("attachment has no usable file name");
    // Two downloads of one batch may suggest the same name; the second "a.txt" is stored as
    // "a-2.txt", and FileName() reports the name really used.
    const std::string target = AttachmentFetcher::UniquePath(staging_, *name);
    Result<UniqueFd> file = OwnerOnlyFile::CreateNew(target);
    if (!file) return file.error();
    file_ = std::move(*file);
    file_name_ = fs::path(target).filename().string();
    return Result<void>();
  }

  Result<void> Write(std::string_view bytes) override {
    // The count runs across chunks and is raised before the check, so a body of exactly the cap is
    // accepted and the chunk that crosses it is refused whole.
    copied_ += bytes.size();
    // What was read past the cap is never written; the partial file goes
    // with the batch.
    if (copied_ > AttachmentFetcher::kSizeCap) return Refused(std::string(AttachmentFetcher::kCapMessage));
    if (WriteAll(file_.get(), bytes) != 0) return Error::FromErrno(errno, "write", staging_ + "/" + file_name_);
    return Result<void>();
  }

  const std::string& FileName() const { return file_name_; }

 private:
  // from_chars skips no leading white space and the caller requires the whole text to be consumed,
  // so padding around the number has to go first.
  static std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  }

  std::string staging_;
  std::string id_;
  UniqueFd file_;
  std::string file_name_;
  size_t copied_ = 0;
};

bool IsBlankName(std::string_view name) {
  for (const char c : name) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Creates `.gitignore` holding "*\n" unless a file of that name is there.
Result<void> EnsureGitignore(const std::string& root) {
  // The pattern "*" ignores everything in the directory, this file included, so git does not list
  // the attachments as untracked.
  const std::string path = root + "/.gitignore";
  Result<UniqueFd> file = OwnerOnlyFile::CreateNew(path);
  if (!file) return Result<void>();  // it exists (or cannot be made): left as it is
  if (WriteAll(file->get(), "*\n") != 0) return Error::FromErrno(errno, "write", path);
  return Result<void>();
}

}  // namespace

// ---- AttachmentBatch

AttachmentBatch::AttachmentBatch(std::string staging_directory, std::string final_directory)
    : staging_(std::move(staging_directory)), final_(std::move(final_directory)) {}

// Covers the exits that never call Rollback themselves. A committed batch outlives this object,
// and its files go only through an explicit Rollback.
AttachmentBatch::~AttachmentBatch() {
  if (!committed_) Rollback();
}

// The flag is set before the deletion, so a later call, the destructor's included, does not try
// again even if this one failed. A staging directory left over that way still has the pending
// prefix and is retried by the next fetch's sweep of the same root.
void AttachmentBatch::Rollback() {
  if (rolled_back_) return;
  rolled_back_ = true;
  (void)ContainedTree::DeleteTreeNoFollow(committed_ ? final_ : staging_);
}

// ---- AttachmentFetcher

AttachmentFetcher::AttachmentFetcher(IBrindavalHttpClient& http, std::string server_url, Logger logger)
    : http_(http), server_url_(std::move(server_url)), logger_(std::move(logger)) {
  while (!server_url_.empty() && server_url_.back() == '/') server_url_.pop_back();
}

// Making the path absolute does not resolve links, so lstat still sees a link as a link. A missing
// path answers false, which lets the caller go on to create it; other lstat failures are returned
// as errors.
Result<bool> AttachmentFetcher::IsNotARealDirectory(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return Error::FromErrno(ec.value(), "absolute", path);
  struct stat info {};
  if (::lstat(absolute.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Error::FromErrno(errno, "lstat", path);
  }
  return S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode);
}

std::string AttachmentFetcher::UniquePath(const std::string& directory, const std::string& name) {
  const std::string first = directory + "/" + name;
  if (!NonDirectoryAt(first)) return first;
  // ".env" has no extension to keep apart from its stem: "-2.env".
  const size_t dot = name.rfind('.');
  // The last dot splits the name: "report.txt" becomes "report-2.txt", "archive.tar.gz" becomes
  // "archive.tar-2.gz", and "README" becomes "README-2".
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 2;; ++n) {
    const std::string candidate = directory + "/" + stem + "-" + std::to_string(n) + extension;
    if (!NonDirectoryAt(candidate)) return candidate;
  }
}

std::optional<std::string> AttachmentFetcher::StoredName(std::optional<std::string> suggested, std::string_view id) {
  // Without a suggestion the id's first eight characters make the name: "0123456789ab" gives
  // "attachment-01234567". With one, only the part after the last slash counts: "../../x.txt"
  // gives "x.txt", while "dir/" leaves an empty name and is rejected below.
  std::string name = suggested ? std::move(*suggested) : "attachment-" + std::string(id.substr(0, 8));
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // A control character (NUL, TAB, a line break, ESC, C1) would reach the
  // file system and the agent's prompt as it is.
  if (name.empty() || IsBlankName(name) || name == "." || name == ".." || StripControlCharacters(name) != name) {
    return std::nullopt;
  }
  return name;
}

// Must run with the root's gate held and before the fetch makes its own staging directory, since
// it deletes by prefix without asking who is using the directory. It is best effort: the first
// failed deletion is logged and ends the sweep, and the fetch carries on.
void AttachmentFetcher::SweepStaleStaging(const std::string& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPendingPrefix)) continue;
    if (Result<void> deleted = ContainedTree::DeleteTreeNoFollow(it->path().string()); !deleted) {
      logger_.Log(kLogStagingCleanupSkipped, root, deleted.error().message);
      return;
    }
  }
  if (ec) logger_.Log(kLogStagingCleanupSkipped, root, ec.message());
}

// Reports failure in two ways: a One with an error when the download itself was refused or the
// server answered with a failing status, and a plain error when the exchange or the disk failed.
// The caller turns both into an AttachmentFetch, and rolling back the staging directory also
// removes a partly written file.
asio::awaitable<Result<AttachmentFetcher::One>> AttachmentFetcher::FetchOneAsync(const HttpClient& client,
                                                                                const std::string& id,
                                                                                const std::string& staging,
                                                                                CancelToken cancel) {
  // Shared because the request holds the sink during the exchange, while this coroutine still
  // needs it afterwards for the stored name.
  auto sink = std::make_shared<AttachmentFileSink>(staging, id);
  HttpRequest request;
  request.method = "GET";
  request.url = server_url_ + "/api/attachments/" + id;
  request.body_sink = sink;
  Result<HttpResponse> response = co_await client.SendAsync(std::move(request), cancel);
  if (!response) {
    if (response.error().Is(kRefusedDownload)) co_return One{.error = response.error().message};
    co_return response.error();
  }
  if (!IsSuccessStatus(response->status)) co_return One{.error = "server answered " + std::to_string(response->status)};
  // The sink has not seen a body that was not streamed, so it is replayed here, Begin before
  // Write, under the same name and size rules.
  if (!response->body_streamed) {
    // A client in the chain that answered from its own buffer.
    if (Result<void> begun = sink->Begin(response->status, response->headers); !begun) {
      if (begun.error().Is(kRefusedDownload)) co_return One{.error = begun.error().message};
      co_return begun.error();
    }
    if (Result<void> written = sink->Write(response->body); !written) {
      if (written.error().Is(kRefusedDownload)) co_return One{.error = written.error().message};
      co_return written.error();
    }
  }
  co_return One{.file_name = sink->FileName()};
}

asio::awaitable<Result<AttachmentFetch>> AttachmentFetcher::FetchAsync(std::string root, AttachmentPlacement placement,
                                                                       std::vector<std::string> ids,
                                                                       CancelToken cancel) {
  std::error_code ec;
  // Normalising makes spellings such as "/w/./a" and "/w/a" share one gate. If no absolute path
  // can be formed, the root as given is the key.
  fs::path key = fs::absolute(root, ec);
  if (ec) key = root;
  Result<KeyedAsyncGate::Releaser> entered = co_await roots_.EnterAsync(key.lexically_normal().string(), cancel);
  if (!entered) co_return entered.error();
  // Lives in this coroutine's frame until the inner fetch has finished, so the gate covers the
  // sweep, the downloads and the rename. Returning the inner awaitable without awaiting it would
  // open the gate too early.
  const KeyedAsyncGate::Releaser held = std::move(*entered);
  co_return co_await FetchHeldAsync(std::move(root), placement, std::move(ids), std::move(cancel));
}

asio::awaitable<Result<AttachmentFetch>> AttachmentFetcher::FetchHeldAsync(std::string root,
                                                                           AttachmentPlacement placement,
                                                                           std::vector<std::string> ids,
                                                                           CancelToken cancel) {
  std::shared_ptr<AttachmentBatch> batch;
  std::vector<std::string> paths;
  // `paths` grows by one for each finished download, so its size is the index of the id in
  // progress: after two of three it names ids[2]. Once all three are done, as when the rename
  // fails, no id is named. A failure before the first download names the first id, if there is
  // one.
  const auto failed = [&](std::string error) {
    if (batch) batch->Rollback();
    return AttachmentFetch{.failed_id = paths.size() < ids.size() ? std::optional<std::string>(ids[paths.size()])
                                                                  : std::nullopt,
                           .error = std::move(error)};
  };
  const auto not_a_directory = [] { return AttachmentFetch{.error = "attachment root is not a directory"}; };

  Result<bool> unreal = IsNotARealDirectory(root);
  if (!unreal) co_return failed(unreal.error().message);
  if (*unreal) co_return not_a_directory();
  if (Result<void> made = OwnerOnlyDirectory::CreateMissing(root); !made) co_return failed(made.error().message);
  // The first check keeps creation away from a link or a plain file. It also passes a path that
  // did not exist, so what stands there after creation is checked again.
  unreal = IsNotARealDirectory(root);
  if (!unreal) co_return failed(unreal.error().message);
  if (*unreal) co_return not_a_directory();
  // Only this placement puts the files inside a checkout. The ignore file is written before
  // staging starts, so git does not pick up the downloads while they arrive.
  if (placement == AttachmentPlacement::kWorktree) {
    if (Result<void> ignored = EnsureGitignore(root); !ignored) co_return failed(ignored.error().message);
  }
  SweepStaleStaging(root);

  // One random id names both directories: ".pending-<id>" while filling, "<id>" once committed.
  // mkdir fails if the staging name already exists, so a fetch never fills a directory it did not
  // make.
  const std::string batch_id = RandomHex(32);
  const std::string staging = root + "/" + std::string(kPendingPrefix) + batch_id;
  if (::mkdir(staging.c_str(), 0700) != 0) co_return failed(Error::FromErrno(errno, "mkdir", staging).message);
  batch = std::make_shared<AttachmentBatch>(staging, root + "/" + batch_id);
  const std::string root_name = fs::path(root).filename().string();
  const HttpClient client = http_.ForBackground();
  for (const std::string& id : ids) {
    // Ids reach a URL path: only the plain form callers check for passes.
    if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      co_return failed("malformed attachment id");
    }
    Result<One> one = co_await FetchOneAsync(client, id, staging, cancel);
    // Checked before the download's own result, so a transfer broken off by the cancellation is
    // reported as cancelled and not as a failed attachment.
    if (cancel.IsCancelled()) {
      batch->Rollback();
      co_return Error::Cancelled();
    }
    if (!one) co_return failed(one.error().message);
    if (one->error) {
      batch->Rollback();
      co_return AttachmentFetch{.failed_id = id, .error = *one->error};
    }
    // These paths already name the final directory, so they hold only after the rename. The daemon
    // store gets the path under the root as given; a worktree gets one starting at the root's own
    // name, so root "/w/.attached" gives ".attached/<id>/a.txt".
    paths.push_back(placement == AttachmentPlacement::kDaemonStore
                        ? batch->FinalDirectory() + "/" + *one->file_name
                        : root_name + "/" + batch_id + "/" + *one->file_name);
  }
  // Both names share one parent directory, so the batch moves in a single step and not file by
  // file. An empty id list also gets here and commits an empty directory.
  if (::rename(staging.c_str(), batch->FinalDirectory().c_str()) != 0) {
    co_return failed(Error::FromErrno(errno, "rename", staging).message);
  }
  // Set only after the rename, because Rollback uses this flag to choose which directory to
  // delete; set earlier, it would look for the files at the final path while they were still in
  // staging.
  batch->committed_ = true;
  batch->paths_ = std::move(paths);
  co_return AttachmentFetch{.batch = std::move(batch)};
}

// ---- AttachmentStore

std::string AttachmentStore::DirectoryFor(const std::string& daemons_directory, std::string_view agent_id) {
  return daemons_directory + "/attachments/" + AgentFileStem(agent_id);
}

// Takes no gate, so it must not run while a fetch is filling a live agent's directory: the pending
// batch would be deleted under it. `is_live` is given the directory's name, which is the agent's
// file stem and not its id.
void AttachmentStore::SweepOrphans(const std::string& daemons_directory,
                                   const std::function<bool(const std::string&)>& is_live, const Logger& logger) {
  const std::string root = daemons_directory + "/attachments";
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the store's root ends the sweep
  // here; the same test below skips links and stray files among the entries.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  fs::directory_iterator it(root, ec);
  if (ec) {
    logger.Log(kLogSweepEnumerationFailed, ec.message());
    return;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path agent_directory = it->path();
    // Kept apart from `ec`, which drives the outer walk, so one entry that cannot be examined is
    // skipped without ending the sweep.
    std::error_code entry_ec;
    if (!fs::is_directory(fs::symlink_status(agent_directory, entry_ec))) continue;
    Result<void> swept;
    if (is_live(agent_directory.filename().string())) {
      std::error_code inner_ec;
      for (fs::directory_iterator inner(agent_directory, inner_ec), inner_end; !inner_ec && inner != inner_end;
           inner.increment(inner_ec)) {
        if (!inner->path().filename().string().starts_with(kPendingPrefix)) continue;
        swept = ContainedTree::DeleteTreeNoFollow(inner->path().string());
        if (!swept) break;
      }
      // A failed deletion takes precedence; an enumeration error is reported only when no deletion
      // failed.
      if (swept && inner_ec) swept = Error::Make(ErrorReason::kIo, inner_ec.message());
    } else {
      swept = ContainedTree::DeleteTreeNoFollow(agent_directory.string());
    }
    if (!swept) logger.Log(kLogSweepSkipped, agent_directory.string(), swept.error().message);
    if (ec) break;
  }
  if (ec) logger.Log(kLogSweepEnumerationFailed, ec.message());
}

// ---- AttachmentStoreLease

AttachmentStoreLease::AttachmentStoreLease(std::string daemons_directory, std::string agent_id)
    : directory_(AttachmentStore::DirectoryFor(daemons_directory, agent_id)) {}

// A failure to delete is dropped here, so a caller that needs to know of it must call Dispose
// itself first.
AttachmentStoreLease::~AttachmentStoreLease() { (void)Dispose(); }

Result<void> AttachmentStoreLease::Dispose() {
  if (disposed_) return Result<void>();
  // Set before `kept_` is read, so the first call decides: Keep() has to come before it, and
  // calling Keep() later brings nothing back. After a failed deletion, a second call returns
  // success without retrying.
  disposed_ = true;
  if (kept_) return Result<void>();
  struct stat info {};
  if (::lstat(directory_.c_str(), &info) != 0) return Result<void>();
  return ContainedTree::DeleteTreeNoFollow(directory_);
}

}  // namespace drav

#pragma once

// Changes to the entries of one directory, from the kernel (inotify): files
// created, written and closed, moved in, out or within, and deleted. The
// watch covers the directory itself, not its subdirectories.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"

namespace drav {

struct DirectoryChange {
  enum class Kind { kCreated, kWritten, kDeleted, kRenamed };
  Kind kind = Kind::kWritten;
  // The entry's name; for a rename its new name (empty when it moved out of
  // the directory).
  std::string name;
  // For a rename, the old name (empty when it moved in from elsewhere).
  std::string old_name;
  bool operator==(const DirectoryChange&) const = default;
};

class DirectoryWatch {
 public:
  // Watches `directory`, which must exist. An error (reason io, with the
  // system error) when the kernel refuses.
  static Result<std::unique_ptr<DirectoryWatch>> Open(boost::asio::any_io_executor executor, std::string directory);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Reports changes until `cancel` fires (then it ends without an error).
  // `on_lost` hears that changes were lost (the kernel's queue overflowed);
  // the watch goes on. It ends with an error when the directory itself goes
  // or the watch cannot be read.
  boost::asio::awaitable<Result<void>> RunAsync(std::function<void(const DirectoryChange&)> on_change,
                                                std::function<void(const Error&)> on_lost, CancelToken cancel);

  const std::string& directory() const { return directory_; }

 private:
  struct Impl;
  DirectoryWatch(std::string directory, std::unique_ptr<Impl> impl);
  std::string directory_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drav

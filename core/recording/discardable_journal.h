#pragma once

// A launch's transcript journal, as far as discarding it after a failed
// launch goes (the transcript journal implements it).

#include <string>

#include <boost/asio/awaitable.hpp>

namespace drav {

class IDiscardableJournal {
 public:
  virtual ~IDiscardableJournal() = default;
  virtual bool IsOpen() const = 0;
  // The file did not exist when the journal opened it.
  virtual bool CreatedItsFile() const = 0;
  virtual std::string Path() const = 0;
  // Lets the writer finish what is queued: true when it did within its wait
  // (or never ran).
  virtual boost::asio::awaitable<bool> CompleteAsync() = 0;
};

}  // namespace drav

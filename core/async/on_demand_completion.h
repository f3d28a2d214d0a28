#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/completion.h"

namespace drav {

// A one-shot answer whose Completion exists only while someone holds it:
// before it is asked for and once the answer is in, only the answer is
// kept. Close() says nothing will set it any more; a completion asked for
// after that is not kept (an unset one then never completes). Loop-only.
template <typename T>
class OnDemandCompletion {
 public:
  // Already set once the answer is in.
  Completion<T> Get(const boost::asio::any_io_executor& executor) {
    if (held_) return *held_;
    Completion<T> completion(executor);
    if (answer_) {
      completion.TrySet(*answer_);
    } else if (!closed_) {
      held_ = completion;
    }
    return completion;
  }
  // Sets the answer once; the completion handed out sees it and is let go.
  void Set(T answer) {
    if (answer_) return;
    answer_.emplace(std::move(answer));
    if (held_) held_->TrySet(*answer_);
    held_.reset();
  }
  void Close() {
    closed_ = true;
    held_.reset();
  }
  bool IsSet() const { return answer_.has_value(); }

 private:
  std::optional<T> answer_;
  std::optional<Completion<T>> held_;
  bool closed_ = false;
};

}  // namespace drav

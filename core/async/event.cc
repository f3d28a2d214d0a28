#include "core/async/event.h"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav {

namespace asio = boost::asio;

// One wait, from its start until the waiting coroutine resumes; it lives
// in that coroutine's frame and stays linked in its event until then, so
// that a Set() before the resumption still makes the answer true (as it
// would had the wait looked at the event on waking).
struct Event::Waiter {
  explicit Waiter(Event* owner) : event(owner) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    if (event != nullptr) event->Unlink(*this);
  }

  Event* event;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  // Empty once the resumption is posted.
  asio::any_completion_handler<void()> handler;
  // The waiting coroutine's executor, tracked so that its run() goes on
  // while the wait is parked.
  asio::any_io_executor work;
  bool result = false;
};

// The events of one execution context, so that the context's shutdown can
// destroy the waits parked in them (as it destroys pending timer waits).
class Event::Registry : public asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline asio::execution_context::id id;

  explicit Registry(asio::execution_context& context) : asio::execution_context::service(context) {}
  // An event may outlive its context (a probe that keeps its objects past
  // the loop it ran on): it then has nothing left to leave.
  ~Registry() override {
    std::lock_guard lock(mutex_);
    for (Event* event = head_; event != nullptr;) {
      Event* next = event->registry_next_;
      event->registry_ = nullptr;
      event->registry_prev_ = event->registry_next_ = nullptr;
      event = next;
    }
  }

  void Add(Event* event) {
    std::lock_guard lock(mutex_);
    event->registry_next_ = head_;
    if (head_ != nullptr) head_->registry_prev_ = event;
    head_ = event;
  }

  void Remove(Event* event) {
    std::lock_guard lock(mutex_);
    if (event->registry_prev_ != nullptr) {
      event->registry_prev_->registry_next_ = event->registry_next_;
    } else {
      head_ = event->registry_next_;
    }
    if (event->registry_next_ != nullptr) event->registry_next_->registry_prev_ = event->registry_prev_;
    event->registry_prev_ = event->registry_next_ = nullptr;
  }

 private:
  void shutdown() override {
    // The handlers are destroyed outside the lock: destroying one may end a
    // coroutine frame that owns another event.
    std::vector<asio::any_completion_handler<void()>> parked;
    {
      std::lock_guard lock(mutex_);
      for (Event* event = head_; event != nullptr; event = event->registry_next_) {
        for (Waiter* waiter = event->head_; waiter != nullptr; waiter = waiter->next) {
          if (!waiter->handler) continue;
          parked.push_back(std::move(waiter->handler));
          waiter->work = {};
        }
      }
    }
  }

  std::mutex mutex_;
  Event* head_ = nullptr;
};

Event::Event(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      registry_(&asio::use_service<Registry>(asio::query(executor_, asio::execution::context))) {
  registry_->Add(this);
}

Event::~Event() {
  for (Waiter* waiter = head_; waiter != nullptr;) {
    Waiter* next = waiter->next;
    if (waiter->handler) Resume(*waiter);
    waiter->event = nullptr;
    waiter->prev = waiter->next = nullptr;
    waiter = next;
  }
  if (registry_ != nullptr) registry_->Remove(this);
}

void Event::Set() {
  set_ = true;
  for (Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next) {
    waiter->result = true;
    if (waiter->handler) Resume(*waiter);
  }
}

void Event::SetAndResumeHere() {
  set_ = true;
  // Taken first: a resumed waiter may wait again, or end the event.
  std::vector<asio::any_completion_handler<void()>> here;
  asio::execution_context* const context = &asio::query(executor_, asio::execution::context);
  for (Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next) {
    waiter->result = true;
    if (!waiter->handler) continue;
    if (&asio::query(waiter->work, asio::execution::context) != context) {
      Resume(*waiter);
      continue;
    }
    here.push_back(std::move(waiter->handler));
    waiter->work = {};
  }
  for (auto& handler : here) std::move(handler)();
}

void Event::SetFromAnyThread(const std::shared_ptr<Event>& event) {
  asio::post(event->executor_, [event] { event->Set(); });
}

void Event::Link(Waiter& waiter) {
  waiter.prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
}

void Event::Unlink(Waiter& waiter) {
  if (waiter.prev != nullptr) {
    waiter.prev->next = waiter.next;
  } else {
    head_ = waiter.next;
  }
  if (waiter.next != nullptr) {
    waiter.next->prev = waiter.prev;
  } else {
    tail_ = waiter.prev;
  }
  waiter.prev = waiter.next = nullptr;
}

void Event::Resume(Waiter& waiter) {
  // On the coroutine's own executor; its handler clears its cancellation
  // slot itself when it runs.
  asio::post(waiter.work, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
  waiter.work = {};
}

asio::awaitable<bool> Event::Wait(CancelToken cancel, AsioCancellation asio_cancellation) {
  if (set_) co_return true;
  if (cancel.IsCancelled()) co_return false;
  const bool ends_on_asio_cancel = asio_cancellation == AsioCancellation::kEndsWait;
  if (ends_on_asio_cancel) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  // A wait that ignores Asio cancellation must not throw at its co_await in a
  // coroutine whose cancellation was already delivered; the caller's setting
  // is put back before returning.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  if (!ends_on_asio_cancel) co_await asio::this_coro::throw_if_cancelled(false);
  Waiter waiter(this);
  CancelRegistration registration;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::cancellation_slot slot;
        if (ends_on_asio_cancel) slot = asio::get_associated_cancellation_slot(handler);
        waiter.work = asio::prefer(asio::get_associated_executor(handler, executor_),
                                   asio::execution::outstanding_work.tracked);
        // Swapped in: Asio 1.81's move assignment of this type recurses.
        asio::any_completion_handler<void()>(std::move(handler)).swap(waiter.handler);
        Link(waiter);
        if (slot.is_connected()) {
          slot.assign([this, parked = &waiter](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none && parked->handler) Resume(*parked);
          });
        }
        registration = cancel.OnCancel([this, parked = &waiter] {
          if (parked->handler) Resume(*parked);
        });
      },
      asio::use_awaitable);
  // The event may be gone by now: only the waiter is read.
  if (!ends_on_asio_cancel) co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return waiter.result;
}

}  // namespace drav

#pragma once

// An asynchronous lock per string key: one holder per key, any number of keys
// held at once, and nothing kept for a key that nobody holds or waits for.
// Keys compare exactly ("A" and "a" differ). Loop-only.
//
//   auto entered = co_await gate.EnterAsync(agent_id, cancel);
//   if (!entered) co_return;               // cancelled
//   KeyedAsyncGate::Releaser held = std::move(*entered);
//   ... work for agent_id ...              // released when `held` goes

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/base/error.h"

namespace drav {

class KeyedAsyncGate {
  struct Entry;
  struct Table;

 public:
  KeyedAsyncGate();
  KeyedAsyncGate(const KeyedAsyncGate&) = delete;
  KeyedAsyncGate& operator=(const KeyedAsyncGate&) = delete;

  // Held by the one holder of a key; releases it on Dispose() or destruction,
  // once. May outlive the gate.
  class Releaser {
   public:
    Releaser() = default;
    Releaser(Releaser&& other) noexcept = default;
    Releaser& operator=(Releaser&& other) noexcept;
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser() { Dispose(); }
    void Dispose();

   private:
    friend class KeyedAsyncGate;
    Releaser(std::shared_ptr<Table> table, std::string key, std::shared_ptr<Entry> entry)
        : table_(std::move(table)), key_(std::move(key)), entry_(std::move(entry)) {}
    std::shared_ptr<Table> table_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  // Completes when the caller holds `key`; "cancelled" when `cancel` (or the
  // coroutine's Asio cancellation) came first, leaving no trace of the wait.
  boost::asio::awaitable<Result<Releaser>> EnterAsync(std::string key, CancelToken cancel = {});

  // Keys with a holder or a waiter.
  size_t KeyCount() const;

 private:
  static void Leave(Table& table, const std::string& key, const std::shared_ptr<Entry>& entry, bool release);
  std::shared_ptr<Table> table_;
};

}  // namespace drav

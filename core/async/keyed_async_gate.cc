#include "core/async/keyed_async_gate.h"

namespace drav {

namespace asio = boost::asio;

struct KeyedAsyncGate::Entry {
  AsyncGate slot;
  // Holder and waiters: the entry stays in the table while any remain.
  int count = 0;
};

struct KeyedAsyncGate::Table {
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
};

KeyedAsyncGate::KeyedAsyncGate() : table_(std::make_shared<Table>()) {}

KeyedAsyncGate::Releaser& KeyedAsyncGate::Releaser::operator=(Releaser&& other) noexcept {
  if (this != &other) {
    Dispose();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void KeyedAsyncGate::Releaser::Dispose() {
  if (!entry_) return;
  std::shared_ptr<Entry> entry = std::move(entry_);
  std::shared_ptr<Table> table = std::move(table_);
  Leave(*table, key_, entry, /*release=*/true);
}

asio::awaitable<Result<KeyedAsyncGate::Releaser>> KeyedAsyncGate::EnterAsync(std::string key, CancelToken cancel) {
  std::shared_ptr<Table> table = table_;
  std::shared_ptr<Entry>& slot = table->entries[key];
  if (!slot) slot = std::make_shared<Entry>();
  std::shared_ptr<Entry> entry = slot;
  ++entry->count;
  bool entered = co_await entry->slot.Acquire(cancel);
  if (!entered) {
    Leave(*table, key, entry, /*release=*/false);
    co_return Error::Cancelled();
  }
  co_return Releaser(std::move(table), std::move(key), std::move(entry));
}

size_t KeyedAsyncGate::KeyCount() const { return table_->entries.size(); }

void KeyedAsyncGate::Leave(Table& table, const std::string& key, const std::shared_ptr<Entry>& entry, bool release) {
  if (release) entry->slot.Release();
  if (--entry->count == 0) {
    auto found = table.entries.find(key);
    if (found != table.entries.end() && found->second == entry) table.entries.erase(found);
  }
}

}  // namespace drav

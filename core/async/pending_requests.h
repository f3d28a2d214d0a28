#pragma once

// The requests we sent over one conversation whose answers have not come
// yet, each under its id. NextId counts from 1 and never gives a number
// twice, even once its request is gone; a protocol whose ids are texts
// (`Id` = std::string) spells its ids from those numbers. A request's waiter stays from
// its registration until it is taken out once: by its answer, by its own
// end (a cancellation, a failed write), or with all the others when no
// answer can come any more. What a waiter is and how it is completed stay
// with the owner; the table only keeps them.
// Loop-only.
//
//   const int64_t id = pending.NextId();
//   pending.Add(id, waiter);
//   ... if (std::optional<Waiter> answered = pending.Take(id)) ...
//   for (auto& [id, waiter] : pending.TakeAll()) ...   // fail them

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace drav {

template <typename Waiter, typename Id = int64_t>
class PendingRequests {
 public:
  // 1 first, then one more on each call.
  int64_t NextId() { return ++last_id_; }

  // Keeps `waiter` under `id`; false (the waiter already there stays) when
  // `id` is pending.
  bool Add(const Id& id, Waiter waiter) { return entries_.try_emplace(id, std::move(waiter)).second; }
  bool Contains(const Id& id) const { return entries_.contains(id); }
  size_t Size() const { return entries_.size(); }

  // The waiter of `id`, no longer pending; none when `id` is not pending.
  std::optional<Waiter> Take(const Id& id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    std::optional<Waiter> waiter(std::move(found->second));
    entries_.erase(found);
    return waiter;
  }
  // Forgets `id`, its waiter left as it is.
  void Remove(const Id& id) { entries_.erase(id); }

  // Every pending request in id order, none pending after: the caller
  // completes them once the table no longer holds them.
  std::vector<std::pair<Id, Waiter>> TakeAll() {
    std::vector<std::pair<Id, Waiter>> all;
    all.reserve(entries_.size());
    for (auto& [id, waiter] : entries_) all.emplace_back(id, std::move(waiter));
    entries_.clear();
    return all;
  }

 private:
  std::map<Id, Waiter> entries_;
  int64_t last_id_ = 0;
};

}  // namespace drav

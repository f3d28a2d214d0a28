#pragma once

// An insertion-ordered map with the interface toml11 needs for its table
// type, so that an edited TOML file keeps the order of its keys. Lookups are
// linear: configuration tables are small.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace drav {

template <typename Key, typename Value, typename... Unused>
class TomlOrderedTable {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<Key, Value>;
  using storage_type = std::vector<value_type>;
  using iterator = typename storage_type::iterator;
  using const_iterator = typename storage_type::const_iterator;
  using size_type = std::size_t;

  TomlOrderedTable() = default;
  TomlOrderedTable(std::initializer_list<value_type> items) {
    for (const auto& item : items) insert(item);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator cbegin() const { return items_.cbegin(); }
  const_iterator cend() const { return items_.cend(); }
  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator find(const Key& key) {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& item) { return item.first == key; });
  }
  const_iterator find(const Key& key) const {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& item) { return item.first == key; });
  }
  size_type count(const Key& key) const { return find(key) == end() ? 0 : 1; }
  bool contains(const Key& key) const { return find(key) != end(); }

  Value& at(const Key& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  const Value& at(const Key& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  Value& operator[](const Key& key) {
    auto it = find(key);
    if (it != end()) return it->second;
    items_.emplace_back(key, Value{});
    return items_.back().second;
  }

  std::pair<iterator, bool> insert(const value_type& item) { return emplace(item.first, item.second); }
  std::pair<iterator, bool> insert(value_type&& item) { return emplace(std::move(item.first), std::move(item.second)); }
  template <typename K, typename V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    auto it = find(key);
    if (it != end()) return {it, false};
    items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
    return {items_.end() - 1, true};
  }
  size_type erase(const Key& key) {
    auto it = find(key);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }
  iterator erase(const_iterator position) { return items_.erase(position); }

  bool operator==(const TomlOrderedTable& other) const { return items_ == other.items_; }
  bool operator!=(const TomlOrderedTable& other) const { return !(*this == other); }

 private:
  storage_type items_;
};

}  // namespace drav

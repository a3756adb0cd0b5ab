// CAtlMap: a hash map from keys to values. Allocation failures throw std::bad_alloc,
// which callers turn into E_OUTOFMEMORY.
#pragma once

#include <cstddef>
#include <unordered_map>

namespace ATL {

template <class K, class V>
class CAtlMap {
 public:
  typedef std::unordered_map<K, V> Storage;
  size_t GetCount() const { return m_map.size(); }
  bool IsEmpty() const { return m_map.empty(); }
  void SetAt(const K& key, const V& value) { m_map[key] = value; }
  bool Lookup(const K& key, V& value) const {
    auto it = m_map.find(key);
    if (it == m_map.end()) return false;
    value = it->second;
    return true;
  }
  bool RemoveKey(const K& key) { return m_map.erase(key) > 0; }
  void RemoveAll() { m_map.clear(); }
  typename Storage::const_iterator begin() const { return m_map.begin(); }
  typename Storage::const_iterator end() const { return m_map.end(); }

 private:
  Storage m_map;
};

}  // namespace ATL

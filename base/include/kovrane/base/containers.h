// The base library's ordered containers: a set and a map in ascending key order (by Compare),
// with their nodes on the process heap (kovraneAllocator_malloc and kovraneAllocator_free).
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <functional>
#include <map>
#include <set>
#include <utility>

#include <kovrane/base/allocator.h>

template <typename Key, typename Compare = std::less<Key>>
using bset = std::set<Key, Compare, KovraneAllocator<Key>>;

template <typename Key, typename Value, typename Compare = std::less<Key>>
using btreemap = std::map<Key, Value, Compare, KovraneAllocator<std::pair<const Key, Value>>>;

namespace KovraneR0200 {
using ::bset;
using ::btreemap;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END

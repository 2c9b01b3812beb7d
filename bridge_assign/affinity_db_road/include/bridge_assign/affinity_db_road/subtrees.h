// The subtree pass of the affinity-database road: the records of the subtrees cut from the model
// attachment graph, and the set of file ids that SQL asks about through InVirtualSet.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <kovrane/base/strings.h>
#include "KvSQLiteR02/KvSQLite.h"
#include "bridge_assign/affinity_db/source_subset.h"

// One subtree: the connector that converts it, its affinity and the source subset.
struct SubtreeAssignmentRecord {
  WString bridgeName;
  int32_t affinity = 0;
  TesmoBridgeSourceSubset subset;
};

// Subtrees keyed by the id of their root model, ascending.
using SubtreeAssignmentMap = std::map<int64_t, SubtreeAssignmentRecord>;
using SubtreeAssignmentList = std::vector<SubtreeAssignmentRecord>;

// Ordered 64-bit ids; InVirtualSet(?, value) holds when the set holds the value.
class Int64VirtualSet : public KvSQLite::VirtualSet, public std::set<int64_t> {
 public:
  // True when the set holds the first value read as a 64-bit integer.
  bool IsInSet(int nVals, const KvSQLite::DbValue* values) const override;
  ~Int64VirtualSet() override = default;
};

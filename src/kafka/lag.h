// How far the partitions this instance reads trail their high watermarks,
// from the client's statistics reports.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "core/mutex.h"

namespace kafka {

// How far one partition's committed offset trails its high watermark.
struct PartitionLag {
  int32_t Partition = 0;
  int64_t Lag = 0;  // records
};

// Turns one statistics report of the client (its JSON) into the lag of the
// partitions this member reads: high watermark minus the committed offset
// (minus the low watermark while nothing is committed yet).
std::vector<PartitionLag> PartitionLagFromStatistics(std::string_view json);

// The latest lag figures of every reader, replaced whole by each statistics
// report; a partition that moved away drops out with the next report.
class lagBoard {
 public:
  void Set(int reader, std::vector<PartitionLag> lag) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // Every partition once, in partition order; while a partition moves between
  // two readers both may report it for a moment, and the larger lag is kept.
  std::vector<PartitionLag> Merged() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::map<int, std::vector<PartitionLag>> byReader_ GUARDED_BY(mu_);
};

}  // namespace kafka

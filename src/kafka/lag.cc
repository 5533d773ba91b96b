/*
 * Turns librdkafka's statistics JSON into a lag per partition and merges the lists of several
 * readers. Parsing reports no errors: unusable input gives an empty or shorter list. The board
 * holds each reader's latest list under mu_, and Merged builds a fresh list from them in partition
 * order.
 */
#include "kafka/lag.h"

#include <algorithm>
#include <map>

#include "core/json.h"

namespace kafka {

std::vector<PartitionLag> PartitionLagFromStatistics(std::string_view json) {
  std::vector<PartitionLag> out;
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  auto doc = core::json::Value::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto topics = doc.find("topics");
  if (topics == doc.end() || !topics->is_object()) return out;
  // A missing or non-integer field reads as -1, so callers treat anything negative as unknown.
  auto number = [](const core::json::Value& o, const char* key) -> int64_t {
    auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
  };
  for (const auto& [name, topic] : topics->items()) {
    auto parts = topic.find("partitions");
    if (parts == topic.end() || !parts->is_object()) continue;
    for (const auto& [id, part] : parts->items()) {
      if (!part.is_object()) continue;
      auto desired = part.find("desired");
      // Only the partitions assigned to this member; -1 is the client's own
      // placeholder for messages without a partition.
      if (desired == part.end() || !desired->is_boolean() || !desired->get<bool>()) continue;
      const int64_t partition = number(part, "partition");
      const int64_t high = number(part, "hi_offset");
      if (partition < 0 || high < 0) continue;
      const int64_t committed = number(part, "committed_offset");
      const int64_t low = number(part, "lo_offset");
      int64_t lag;
      if (committed >= 0) {
        lag = high - committed;
      } else if (low >= 0) {
        lag = high - low;  // nothing committed: everything kept is waiting
      } else {
        continue;
      }
      // With high 120, committed 100 gives 20; committed 125 gives -5, listed as 0.
      out.push_back({static_cast<int32_t>(partition), std::max<int64_t>(0, lag)});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const PartitionLag& a, const PartitionLag& b) { return a.Partition < b.Partition; });
  return out;
}

void lagBoard::Set(int reader, std::vector<PartitionLag> lag) {
  core::MutexLock lock(mu_);
  // Replaces the reader's whole list, so partitions it no longer reports drop out.
  byReader_[reader] = std::move(lag);
}

void lagBoard::Clear() {
  core::MutexLock lock(mu_);
  byReader_.clear();
}

std::vector<PartitionLag> lagBoard::Merged() const {
  std::map<int32_t, int64_t> merged;
  {
    core::MutexLock lock(mu_);
    for (const auto& [reader, lag] : byReader_) {
      // A partition listed by two readers keeps the larger lag, not the sum: 5 and 9 give 9.
      for (const auto& p : lag) merged[p.Partition] = std::max(merged[p.Partition], p.Lag);
    }
  }
  std::vector<PartitionLag> out;
  for (auto [partition, lag] : merged) out.push_back({partition, lag});
  return out;
}

}  // namespace kafka

/*
 * Judges a trial by matching frames, identified by device and frame number, across what the
 * producer sent, what the slot service registered and what the observer saw answered. One group of
 * functions works on complete record lists and fills a tally that is printed later. The other asks
 * the live producer, observer and Kafka cluster, polling until replies or commits have caught up
 * or a time limit passes. Nothing is kept between calls, so the results depend on when a caller
 * takes its readings.
 */
#include "support/trial/tally.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "core/text.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace trial {

using namespace std::chrono_literals;
namespace v1 = qen::tmx3::v1;
namespace fs = std::filesystem;

namespace {

// Puts the device in the upper 32 bits and the frame in the lower: device 0xABCD, frame 5 gives
// 0x0000ABCD00000005. The cast must come before the shift, or the device bits would be lost. Count
// splits the key the same way when it reports an unknown frame.
uint64_t keyOf(FrameID f) { return (static_cast<uint64_t>(f.device) << 32) | f.frame; }

}  // namespace

Tally Count(const std::vector<Producer::Landed>& produced, const std::vector<SlotCounter::Registration>& regs,
            const std::vector<Observer::Seen>& replies, size_t undecodable) {
  Tally t;
  t.produced = produced.size();
  t.replies = replies.size() + undecodable;
  t.registrations = regs.size();
  // Undecodable replies name no frame to match, so they enter only the totals.
  t.wrongReplies = undecodable;
  std::map<uint64_t, int> registered, answered;
  for (const auto& r : regs) ++registered[keyOf(r.id)];
  for (const auto& s : replies) {
    FrameID id{s.reply.device, s.reply.replyFrame};
    // A reply that is not OK does not count as an answer: unless an OK reply also came, its frame
    // is counted as unanswered and lost too.
    if (s.reply.status != v1::OK) {
      ++t.wrongReplies;
      // The limit of ten descriptions is shared by all kinds of fault in this function; the
      // counters go on past it.
      if (t.faults.size() < 10) {
        t.faults.push_back("reply with status " + std::to_string(s.reply.status) + " to " + core::Hex08(id.device) +
                           " frame " + std::to_string(id.frame));
      }
      continue;
    }
    ++answered[keyOf(id)];
  }
  std::set<uint64_t> known;
  for (const auto& p : produced) {
    uint64_t k = keyOf(p.id);
    known.insert(k);
    bool reg = registered.contains(k), ans = answered.contains(k);
    if (!reg) ++t.unregistered;
    if (!ans) ++t.unanswered;
    // A frame missing on both sides adds one to each of the two counts above but only one here, so
    // lost can be less than their sum.
    if (!reg || !ans) ++t.lost;
    if ((!reg || !ans) && t.faults.size() < 10) {
      t.faults.push_back(core::Hex08(p.id.device) + " frame " + std::to_string(p.id.frame) + " (partition " +
                         std::to_string(p.partition) + " offset " + std::to_string(p.offset) + ")" +
                         (reg ? "" : " never registered") + (ans ? "" : " never answered"));
    }
    // The first OK reply is the answer and the rest are repeats: three replies add 2.
    if (ans) t.repeatedReplies += static_cast<size_t>(answered[k] - 1);
  }
  // What remains are OK replies to frames outside the produced list. Each such reply counts as
  // wrong, none as a repeat.
  for (const auto& [k, n] : answered) {
    if (known.contains(k)) continue;
    t.wrongReplies += static_cast<size_t>(n);
    if (t.faults.size() < 10) {
      t.faults.push_back("reply to a frame never produced: " + core::Hex08(static_cast<uint32_t>(k >> 32)) + " frame " +
                         std::to_string(static_cast<uint32_t>(k)));
    }
  }
  return t;
}

void PrintRecords(const Tally& tally, size_t notDelivered, const Duplicates& duplicates, const char* allowedAs,
                  const Lag& lag, const std::vector<std::string>& notes, const fs::path& dir) {
  std::printf("  records produced                 %zu (%zu not delivered to the cluster)\n", tally.produced,
              notDelivered);
  std::printf("  registrations                    %zu\n", tally.registrations);
  std::printf("  replies                          %zu (%zu repeats of an answered frame)\n", tally.replies,
              tally.repeatedReplies);
  std::printf("  duplicate registrations          %zu: %zu allowed (%s), %zu beyond the rule\n", duplicates.all,
              duplicates.allowed, allowedAs, duplicates.beyond);
  std::printf("  wrong replies                    %zu\n", tally.wrongReplies);
  std::printf("  records lost                     %zu (%zu never answered, %zu never registered)\n", tally.lost,
              tally.unanswered, tally.unregistered);
  // After a failed reading the total is still 0, which would read as a group fully caught up, so
  // the error is printed instead.
  if (lag.error.empty()) {
    std::printf("  committed behind high watermark  %lld records\n", static_cast<long long>(lag.total));
  } else {
    std::printf("  committed offsets unreadable: %s\n", lag.error.c_str());
  }
  for (const auto& f : tally.faults) std::printf("  fault: %s\n", f.c_str());
  for (const auto& n : notes) std::printf("  beyond the rule: %s\n", n.c_str());
  std::printf("  server logs in %s\n", dir.c_str());
}

std::vector<Clock::time_point> LatestReplies(const Producer& producer, const Observer& observer, int partitions) {
  std::vector<Clock::time_point> latest(static_cast<size_t>(partitions));
  auto last = observer.LastByDevice();
  for (const auto& [device, p] : producer.Partitions()) {
    auto it = last.find(device);
    // The range check keeps a partition number that is negative or too high from indexing outside
    // the vector.
    if (it != last.end() && p >= 0 && p < partitions) {
      // Several devices can share a partition, so the latest of their replies wins.
      latest[static_cast<size_t>(p)] = std::max(latest[static_cast<size_t>(p)], it->second);
    }
  }
  return latest;
}

// Replies to frames outside `delivered` are ignored, and the result keeps the map's order.
std::vector<FrameID> Unanswered(const std::map<FrameID, Clock::time_point>& delivered,
                                const std::map<FrameID, Clock::time_point>& answered) {
  std::vector<FrameID> out;
  for (const auto& [k, at] : delivered) {
    if (!answered.contains(k)) out.push_back(k);
  }
  return out;
}

bool WaitAnswered(const Producer& producer, const Observer& observer, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  // Checks at least once, even with a limit of zero, and reads both sides afresh on each pass.
  // With nothing delivered it succeeds at once.
  do {
    if (Unanswered(producer.DeliveredAt(), observer.Answered()).empty()) return true;
    std::this_thread::sleep_for(200ms);
  } while (Clock::now() < until);
  return false;
}

Ending WaitCommitted(const Producer& load, const Observer& observer, testsupport::KafkaMockCluster& kafka,
                     int partitions, std::chrono::milliseconds limit) {
  Ending end;
  end.delivered = load.DeliveredAt();
  end.lost = Unanswered(end.delivered, observer.Answered());
  // Read once, before the wait, so the commits are measured against a fixed target; this relies on
  // the load having stopped. A failed reading leaves the map empty.
  end.high = kafka.HighWatermarks(kTopic, partitions).value_or(std::map<int32_t, int64_t>{});
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    // A failed reading keeps the commits of the last good one.
    if (auto c = kafka.Committed(kGroup, kTopic, partitions)) end.committed = *c;
    if (end.committed == end.high) break;
    std::this_thread::sleep_for(500ms);
  }
  // With high watermarks 120 and 30, a commit at 100 on the first partition and none on the
  // second, this gives 20 + 30 = 50.
  for (const auto& [p, h] : end.high) end.behind += h - (end.committed.contains(p) ? end.committed.at(p) : 0);
  return end;
}

void PrintEnding(const Ending& end, const Producer& load, const Observer& observer) {
  std::printf("\n== records\n");
  std::printf(
      "produced %zu (producer failures %zu), answered %zu, lost %zu; replies %zu (%zu repeats, %zu not OK, "
      "%zu undecodable)\n",
      end.delivered.size(), load.Failed(), end.delivered.size() - end.lost.size(), end.lost.size(), observer.Received(),
      observer.Repeats(), observer.NotOK(), observer.Undecodable());
  for (size_t i = 0; i < end.lost.size() && i < 10; ++i) {
    std::printf("  lost: device %s frame %u\n", core::Hex08(end.lost[i].device).c_str(), end.lost[i].frame);
  }
  // An empty map of high watermarks also gives a sum of 0, so it is ruled out before the commits
  // are said to reach them.
  std::printf("committed offsets %s the high watermarks (%ld records behind)\n",
              end.behind == 0 && !end.high.empty() ? "reach" : "DO NOT reach", end.behind);
}

// Takes a single reading without waiting. If either query fails, only the error is set and the lag
// stays at zero, so callers must look at the error first.
Lag GroupLag(testsupport::KafkaMockCluster& kafka, int partitions) {
  Lag lag;
  auto high = kafka.HighWatermarks(kTopic, partitions);
  if (!high) {
    lag.error = high.error().message();
    return lag;
  }
  auto committed = kafka.Committed(kGroup, kTopic, partitions);
  if (!committed) {
    lag.error = committed.error().message();
    return lag;
  }
  for (const auto& [p, h] : *high) {
    int64_t c = committed->contains(p) ? committed->at(p) : 0;
    lag.byPartition[p] = h - c;
    lag.total += h - c;
  }
  return lag;
}

}  // namespace trial

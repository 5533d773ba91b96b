// The outcome of a data-path trial: what was produced, registered and
// answered, record by record, the group's lag and commits, and the report's
// lines on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/kafka_mock.h"
#include "support/trial/common.h"
#include "support/trial/observer.h"
#include "support/trial/producer.h"
#include "support/trial/slot_counter.h"

namespace trial {

// The outcome of a trial, record by record.
struct Tally {
  size_t produced = 0;
  size_t replies = 0;
  size_t registrations = 0;
  size_t lost = 0;          // never answered or never registered
  size_t unanswered = 0;    // no reply with the frame's number
  size_t unregistered = 0;  // never reached the slot service
  size_t wrongReplies = 0;  // status not OK, unknown frame, or undecodable
  size_t repeatedReplies = 0;
  std::vector<std::string> faults;  // the first few, described
};

// Compares what was produced, registered and answered. Repeated
// registrations are judged by the caller.
Tally Count(const std::vector<Producer::Landed>& produced, const std::vector<SlotCounter::Registration>& regs,
            const std::vector<Observer::Seen>& replies, size_t undecodable);

// The group's lag: per partition, the high watermark less the committed
// offset (a partition without a commit counts from 0).
struct Lag {
  int64_t total = 0;
  std::map<int32_t, int64_t> byPartition;
  std::string error;
};
Lag GroupLag(testsupport::KafkaMockCluster& kafka, int partitions);

// Repeated registrations of one frame: all of them, those the rule allows,
// and those beyond it.
struct Duplicates {
  size_t all = 0;
  size_t allowed = 0;
  size_t beyond = 0;
};

// Prints the records' part of a trial's report: produced, registered and
// answered records, duplicates (`allowedAs` says which ones are allowed),
// wrong replies, losses, the group's lag, the faults and notes, and where the
// server logs are.
void PrintRecords(const Tally& tally, size_t notDelivered, const Duplicates& duplicates, const char* allowedAs,
                  const Lag& lag, const std::vector<std::string>& notes, const std::filesystem::path& dir);

// The arrival of the latest reply per partition 0..partitions-1 (the epoch
// for a partition none of whose devices had a reply yet).
std::vector<Clock::time_point> LatestReplies(const Producer& producer, const Observer& observer, int partitions);

// Frames acknowledged by the cluster that have no reply.
std::vector<FrameID> Unanswered(const std::map<FrameID, Clock::time_point>& delivered,
                                const std::map<FrameID, Clock::time_point>& answered);

// Waits until every acknowledged frame is answered; false after `limit`.
bool WaitAnswered(const Producer& producer, const Observer& observer, std::chrono::milliseconds limit);

// The end of a load, once it has stopped: the frames acknowledged and those
// never answered, and the group's commits against the high watermarks.
struct Ending {
  std::map<FrameID, Clock::time_point> delivered;
  std::vector<FrameID> lost;
  std::map<int32_t, int64_t> high, committed;
  long behind = 0;  // records between the commits and the high watermarks
};
// Takes the ending once the group's commits reached the high watermarks, or
// after `limit`.
Ending WaitCommitted(const Producer& load, const Observer& observer, testsupport::KafkaMockCluster& kafka,
                     int partitions, std::chrono::milliseconds limit);
// Prints the ending: records produced, answered and lost, replies, commits.
void PrintEnding(const Ending& end, const Producer& load, const Observer& observer);

}  // namespace trial

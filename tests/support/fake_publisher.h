// An in-memory upstream::Publisher: records every publication attempt and
// answers from a script (queued errors first, then the default answer).
// A failed attempt is recorded as well, marked as not delivered.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "upstream/publisher.h"

namespace testsupport {

class FakePublisher final : public upstream::Publisher {
 public:
  struct Message {
    std::string Topic;
    std::string Payload;
    bool Delivered = false;
  };

  core::Error Publish(const core::Context& ctx, std::string_view topic, std::string_view payload) override {
    std::lock_guard l(mu_);
    core::Error answer = ctx.Err();
    if (answer.ok() && !queued_.empty()) {
      answer = queued_.front();
      queued_.pop_front();
    } else if (answer.ok()) {
      answer = defaultAnswer_;
    }
    messages_.push_back(Message{std::string(topic), std::string(payload), answer.ok()});
    return answer;
  }

  void Queue(core::Error err) {
    std::lock_guard l(mu_);
    queued_.push_back(std::move(err));
  }
  void SetDefault(core::Error err) {
    std::lock_guard l(mu_);
    defaultAnswer_ = std::move(err);
  }

  // Every attempt, in order.
  std::vector<Message> Messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }
  // Only the publications that went out.
  std::vector<Message> Delivered() const {
    std::lock_guard l(mu_);
    std::vector<Message> out;
    for (const auto& m : messages_) {
      if (m.Delivered) out.push_back(m);
    }
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    messages_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::deque<core::Error> queued_;
  core::Error defaultAnswer_;
};

}  // namespace testsupport

// An in-memory upstream::Publisher: records every publication attempt and
// answers from a script (queued errors first, then the default answer).
// A failed attempt is recorded as well, marked as not delivered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "support/scripted_answers.h"
#include "upstream/publisher.h"

namespace testsupport {

class FakePublisher final : public upstream::Publisher {
 public:
  struct Message {
    std::string Topic;
    std::string Payload;
    bool Delivered = false;
  };

  // A canceled call answers its context's error and leaves the script alone.
  core::Error Publish(const core::Context& ctx, std::string_view topic, std::string_view payload)
      EXCLUDES(mu_) override {
    core::MutexLock lock(mu_);  // the answers go out in the order of the attempts
    core::Error answer = ctx.Err();
    if (answer.ok()) answer = script_.Next();
    messages_.push_back(Message{std::string(topic), std::string(payload), answer.ok()});
    return answer;
  }

  void Queue(core::Error err) { script_.Queue(std::move(err)); }
  void SetDefault(core::Error err) { script_.SetDefault(std::move(err)); }

  // Every attempt, in order.
  std::vector<Message> Messages() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return messages_;
  }
  // Only the publications that went out.
  std::vector<Message> Delivered() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    std::vector<Message> out;
    for (const auto& m : messages_) {
      if (m.Delivered) out.push_back(m);
    }
    return out;
  }
  void Clear() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    messages_.clear();
  }

 private:
  mutable core::Mutex mu_;
  std::vector<Message> messages_ GUARDED_BY(mu_);
  ScriptedAnswers script_;
};

}  // namespace testsupport

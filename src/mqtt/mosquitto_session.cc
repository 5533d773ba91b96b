// The publisher's session for plain TCP brokers, on libmosquitto.
//
// One network thread owns the connection: it makes every connection attempt,
// polls the socket, reads, and closes the socket when the connection is lost.
// A publishing thread hands its message to the library, which queues it and
// at once writes its queue from that thread (under its own lock, so
// publishers take turns and each writes whatever the others queued too). The
// library reports each QoS 0 message once it is written to the socket, most
// often before the hand-over returns: the publication then succeeds without
// waiting and without waking anyone. Only when the socket takes no more
// (or the network thread is inside a report) does the message stay queued;
// its publisher wakes the network thread, which writes once the socket has
// room, and waits for the report of its own message. A lost connection fails
// every message not yet written (the library drops its queue before it
// connects again), and every publication it let through that has not yet
// handed its message over: the next connection takes none of them, not even
// after its CONNACK.
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>  // std::call_once
#include <thread>
#include <utility>

#include "mqtt/connack.h"
#include "mqtt/session.h"

namespace mqttpub {

using namespace std::chrono_literals;

namespace {

std::once_flag libraryOnce;

// Publications the library holds but has not yet written (those whose
// callers gave up included); beyond this a publication waits for room
// instead of growing the queue without bound while the broker does not read.
// Below the 65 535 message ids, so no two unwritten messages share one.
constexpr int64_t kMaxUnwritten = 10000;
// Message ids run from 1 to 65 535.
constexpr size_t kMessageIDs = 65536;

constexpr int kKeepAliveSeconds = 30;
// A keep-alive ping that gets no answer within this time counts as a lost
// connection. The library sends its ping once nothing has come in for the
// keep-alive interval, and would itself wait a whole further interval for the
// answer; the session gives up sooner.
constexpr auto kPingAnswerLimit = 10s;
constexpr auto kFirstReconnectPause = 1s;

struct BrokerAddress {
  std::string host;
  int port = 0;
};

// "scheme://host[:port][/...]" as NormalizeBrokerURL leaves it, for a plain
// TCP scheme (tcp or mqtt).
core::Result<BrokerAddress> brokerAddress(const std::string& url) {
  BrokerAddress a;
  std::string_view rest(url);
  rest.remove_prefix(rest.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view port;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return core::Fail(core::Error::New("invalid MQTT broker address"));
    a.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(":")) port = rest.substr(1);
  } else {
    size_t colon = rest.rfind(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  a.port = 1883;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    if (ec != std::errc() || end != port.data() + port.size() || a.port <= 0 || a.port > 65535) {
      return core::Fail(core::Error::New("invalid MQTT broker port"));
    }
  }
  if (a.host.empty()) return core::Fail(core::Error::New("invalid MQTT broker address"));
  return a;
}

// The library's text for one of its result codes; `errnum` is the errno
// that came with MOSQ_ERR_ERRNO.
std::string libraryText(int rc, int errnum) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errnum);
  return mosquitto_strerror(rc);
}

class MosquittoSession final : public MQTTPublisher::Impl {
 public:
  MosquittoSession(const config::MQTTConfig& cfg, const std::string& url) {
    auto address = brokerAddress(url);
    if (!address) {
      setupErr = address.error();
      return;
    }
    address_ = std::move(*address);
    std::call_once(libraryOnce, [] { mosquitto_lib_init(); });
    // clean session off: the broker keeps the session between connections.
    mosq_ = mosquitto_new(cfg.ClientID.c_str(), false, this);
    if (mosq_ == nullptr) {
      setupErr = core::Error::New(std::string("create MQTT client: ") + std::strerror(errno));
      return;
    }
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
      setupErr = core::Error::New(std::string("create MQTT client: ") + std::strerror(errno));
      return;
    }
    // Not mosquitto_threaded_set: the library then writes its queue from
    // the publishing thread itself. Its queue and its writes have locks of
    // their own; sockMu_ keeps the network thread from closing the socket
    // (or opening another) while a publication writes.
    mosquitto_username_pw_set(mosq_, cfg.Username.c_str(), cfg.Password.c_str());
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* self, int rc) { static_cast<MosquittoSession*>(self)->connected(rc); });
    mosquitto_disconnect_callback_set(
        mosq_, [](mosquitto*, void* self, int rc) { static_cast<MosquittoSession*>(self)->disconnected(rc, errno); });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* self, int mid) { static_cast<MosquittoSession*>(self)->written(mid); });
  }

  ~MosquittoSession() override {
    stopThread();
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  bool connected() const override { return open_.load(std::memory_order_acquire) && !stopping.load(); }

  core::Error connectOnce(const core::Context& ctx) override {
    if (!setupErr.ok()) return setupErr;
    startThread();
    if (pending_ && pending_->Finished()) pending_.reset();
    if (!pending_) {
      auto c = std::make_shared<Completion>();
      {
        core::MutexLock lock(cmdMu_);
        attempt_ = c;
        startAttempt_ = true;
      }
      wake();
      pending_ = std::move(c);
    }
    return WaitForConnection(ctx, limit, pending_);
  }

  core::Error armReconnect() override {
    if (!setupErr.ok()) return setupErr;
    if (refuseThisReconnect()) return core::Error::New("automatic reconnection refused");
    {
      core::MutexLock lock(cmdMu_);
      reconnectPause_ = kFirstReconnectPause;
      nextReconnect_ = core::Clock::now();  // the first attempt at once
    }
    reconnectArmed.store(true);
    wake();
    return {};
  }

  core::Error publish(const core::Context& ctx, std::string_view topic, std::string_view payload) override {
    thread_local std::string name;  // the library takes a terminated topic
    name.assign(topic);
    // One per thread, reused: a thread waits for one publication at a time,
    // and no slot points at its waiter once the call is over.
    thread_local Waiter self;
    uint64_t epoch = 0;
    {
      core::MutexLock lock(pubMu_);
      if (unwritten_ >= kMaxUnwritten) {
        const auto until = deadline();
        ++roomWaiters_;
        bool room = core::WaitUntil(ctx, roomCv_, pubMu_, until,
                                    [this]() REQUIRES(pubMu_) { return unwritten_ < kMaxUnwritten || !accepting_; });
        --roomWaiters_;
        if (ctx.Done()) return ctx.Err();
        if (!room) return errWriteTimedOut();
      }
      if (!accepting_) return ErrMQTTNotConnected();
      ++unwritten_;  // room taken before the hand-over, given back on failure
      epoch = epoch_;
    }
    if (beforeHandOver) beforeHandOver();
    int mid = 0;
    core::MutexLock sock(sockMu_);
    {
      // The connection let this publication through. Until sockMu_ was
      // free it may have been lost, and the network thread may already have
      // opened the next one, whose CONNACK has not come: handed over now, the
      // message would be written on that connection and reported written,
      // though no broker has taken the connection, nor may ever. Under
      // sockMu_ the connection cannot change before the hand-over.
      core::MutexLock lock(pubMu_);
      if (epoch_ != epoch) return ErrMQTTNotConnected();  // its room went with the lost connection
    }
    int rc = mosquitto_publish(mosq_, &mid, name.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    const int errnum = errno;
    // Taken before sockMu_ is given up: no loss of the connection comes
    // between the hand-over and this look at its report, so the slot is that
    // of the connection the message went to.
    core::MutexLock lock(pubMu_);
    sock.Unlock();
    if (rc != MOSQ_ERR_SUCCESS) {
      if (epoch_ == epoch && unwritten_ > 0) --unwritten_;
      // The library queued the message before its write failed (the other
      // failures come before it queues anything): should it still be
      // reported, the report must not count for a later message of this id.
      if ((rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) && mid > 0 && mid < static_cast<int>(kMessageIDs)) {
        Slot& slot = slotOf(mid);
        if (slot.written) {
          slot.written = false;
        } else {
          slot.abandoned = true;
        }
      }
      // The connection found broken by this very write counts as lost, as
      // it would had the network thread seen it first.
      if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && errnum == EPIPE)) {
        return ErrMQTTNotConnected();
      }
      return core::Error::New("MQTT publish: " + libraryText(rc, errnum));
    }
    Slot& slot = slotOf(mid);
    if (slot.written) {  // written, and reported, within the hand-over
      slot.written = false;
      return {};
    }
    self.done = false;
    self.err = {};
    slot.waiter = &self;
    ++waiting_;
    lock.Unlock();
    wake();  // the network thread writes the rest once the socket has room
    lock.Lock();
    if (core::WaitUntil(ctx, self.cv, pubMu_, deadline(), [&]() REQUIRES(pubMu_) { return self.done; })) {
      return self.err;
    }
    // Given up: the message stays queued and may still be written; its
    // report then finds no waiter.
    Slot& mine = slotOf(mid);  // still this connection's: a loss would have ended the wait
    mine.waiter = nullptr;
    mine.abandoned = true;
    --waiting_;
    return ctx.Done() ? ctx.Err() : errWriteTimedOut();
  }

  void shutdown() override {
    stopping.store(true);
    stopThread();
    open_.store(false, std::memory_order_release);
    core::MutexLock lock(sockMu_);
    failUnwritten();
  }

 private:
  // Wakes the network thread; one wake-up serves every publication queued
  // before the thread looks again.
  void wake() {
    if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }

  void startThread() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }

  void stopThread() {
    if (!thread_.joinable()) return;
    {
      core::MutexLock lock(cmdMu_);
      quit_ = true;
    }
    wake();
    thread_.join();
  }

  // How long a publication waits at most, for room or for its write.
  core::Clock::time_point deadline() const {
    return core::SaturatingAdd(core::Clock::now(), limit > core::Duration::zero() ? limit : 24h);
  }

  static core::Error errWriteTimedOut() {
    return core::Error::New("MQTT publish: timed out waiting for the message to be written");
  }

  // Fails every publication still waiting: their messages are not written
  // and never will be (the library drops its queue before it connects again).
  // Called with sockMu_ held (inside the library's report of the loss, or by
  // the stop), so never within a publication's hand-over.
  void failUnwritten() EXCLUDES(pubMu_) {
    core::MutexLock lock(pubMu_);
    accepting_ = false;
    unwritten_ = 0;
    ++epoch_;  // every slot's record is void from here on
    for (size_t mid = 1; waiting_ > 0 && mid < kMessageIDs; ++mid) {
      Slot& slot = slots_[mid];
      if (slot.waiter == nullptr) continue;
      slot.waiter->done = true;
      slot.waiter->err = ErrMQTTNotConnected();
      slot.waiter->cv.NotifyOne();
      slot.waiter = nullptr;
      --waiting_;
    }
    roomCv_.NotifyAll();
  }

  // Library callbacks, on the network thread.

  void connected(int rc) {
    if (rc == 0) {
      lastIn_ = core::Clock::now();
      pingUnanswered_ = false;
      {
        core::MutexLock lock(pubMu_);
        accepting_ = true;
        unwritten_ = 0;  // nothing of an earlier connection is still queued
      }
      open_.store(true, std::memory_order_release);
      onConnected();
      {
        core::MutexLock lock(cmdMu_);
        reconnectPause_ = kFirstReconnectPause;
      }
      finishAttempt({});
      return;
    }
    if (rc == 1 && version_ == MQTT_PROTOCOL_V311) {
      // The broker does not speak 3.1.1: the same attempt again with 3.1.
      retryOlderVersion_ = true;
      return;
    }
    std::string msg = "MQTT connection refused";
    if (auto meaning = ConnackMeaning(rc); !meaning.empty()) {
      msg += ": ";
      msg += meaning;
    } else {
      msg += ": code " + std::to_string(rc);
    }
    refused_ = core::Error::New(std::move(msg));
    finishAttempt(refused_);
  }

  void disconnected(int rc, int errnum) {
    const bool wasOpen = open_.exchange(false, std::memory_order_acq_rel);
    failUnwritten();
    if (retryOlderVersion_) return;  // a refusal that the next attempt answers
    core::Error cause = !refused_.ok()    ? refused_
                        : pingUnanswered_ ? core::Error::New("MQTT keep-alive ping not answered within 10s")
                                          : core::Error::New(libraryText(rc, errnum));
    pingUnanswered_ = false;
    if (wasOpen) {
      if (rc != MOSQ_ERR_SUCCESS && !stopping.load()) onConnectionLost(cause.message());
      return;
    }
    finishAttempt(cause);
  }

  // The message `mid` is written to the socket: on the network thread, or
  // on a publishing thread within its hand-over (then often before its
  // publisher knows the id).
  void written(int mid) EXCLUDES(pubMu_) {
    if (mid <= 0 || mid >= static_cast<int>(kMessageIDs)) return;
    core::MutexLock lock(pubMu_);
    if (unwritten_ > 0) --unwritten_;
    Slot& slot = slotOf(mid);
    if (slot.waiter != nullptr) {
      slot.waiter->done = true;
      // Under pubMu_: the waiter cannot return before this call is over.
      slot.waiter->cv.NotifyOne();
      slot.waiter = nullptr;
      --waiting_;
    } else if (slot.abandoned) {
      slot.abandoned = false;
    } else {
      slot.written = true;  // for the publisher still in its hand-over
    }
    if (roomWaiters_ > 0) roomCv_.NotifyOne();
  }

  void finishAttempt(core::Error err) {
    std::shared_ptr<Completion> c;
    {
      core::MutexLock lock(cmdMu_);
      c = std::move(attempt_);
    }
    if (c) c->Finish(std::move(err));
  }

  // Starts one connection attempt; its outcome arrives through the callbacks,
  // or at once when the attempt cannot even start.
  void attempt(bool olderVersion) {
    refused_ = {};
    retryOlderVersion_ = false;
    version_ = olderVersion ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, version_);
    int rc = MOSQ_ERR_SUCCESS, errnum = 0;
    {
      core::MutexLock lock(sockMu_);
      errno = 0;
      rc = mosquitto_connect_async(mosq_, address_.host.c_str(), address_.port, kKeepAliveSeconds);
      errnum = errno;
    }
    if (rc != MOSQ_ERR_SUCCESS) finishAttempt(core::Error::New(libraryText(rc, errnum)));
  }

  // Polls the socket and the wake-up until the session stops.
  void loop(std::stop_token) {
    bool attempted = false;  // an attempt has left a socket behind once
    for (;;) {
      bool startNow = false, reconnectNow = false;
      core::Duration wait = 1s;
      {
        core::MutexLock lock(cmdMu_);
        if (quit_) break;
        startNow = std::exchange(startAttempt_, false);
        if (!startNow && reconnectArmed.load() && mosquitto_socket(mosq_) < 0 && !retryOlderVersion_) {
          auto now = core::Clock::now();
          if (now >= nextReconnect_) {
            reconnectNow = true;
            nextReconnect_ = core::SaturatingAdd(now, reconnectPause_);
            reconnectPause_ = std::min<core::Duration>(reconnectPause_ * 2, maxReconnect);
          } else {
            wait = std::min<core::Duration>(wait, nextReconnect_ - now);
          }
        }
      }
      if (startNow || reconnectNow) {
        attempt(false);
        attempted = true;
      } else if (retryOlderVersion_ && mosquitto_socket(mosq_) < 0) {
        attempt(true);
      }
      pollOnce(wait);
    }
    // Stopping: say goodbye to the broker, allowing 500 ms for the queue.
    if (attempted && mosquitto_socket(mosq_) >= 0) {
      {
        core::MutexLock lock(sockMu_);
        mosquitto_disconnect(mosq_);
      }
      auto until = core::Clock::now() + 500ms;
      while (mosquitto_socket(mosq_) >= 0 && core::Clock::now() < until) pollOnce(50ms);
    }
    open_.store(false, std::memory_order_release);
    core::MutexLock lock(sockMu_);
    failUnwritten();
  }

  void pollOnce(core::Duration wait) {
    int sock = mosquitto_socket(mosq_);
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {sock, POLLIN, 0}};
    if (sock >= 0 && mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
    int ms = static_cast<int>(std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 1, 1000));
    int n = poll(fds, sock >= 0 ? 2 : 1, ms);
    if (n < 0) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(wakeFd_, &count, sizeof count);
    }
    // Cleared before writing, so a publication queued from here on wakes
    // the thread again.
    wakePending_.store(false, std::memory_order_release);
    if (sock < 0) return;
    {
      core::MutexLock lock(sockMu_);
      int rc = MOSQ_ERR_SUCCESS;
      if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
        rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLIN)) lastIn_ = core::Clock::now();
      }
      if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_)) {
        rc = mosquitto_loop_write(mosq_, 1);
      }
      if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0) (void)mosquitto_loop_misc(mosq_);
    }
    checkPing();
  }

  // The library pings at the latest one keep-alive interval after the last
  // bytes came in, so silence for that interval plus the answer limit means
  // its ping is unanswered: the connection is cut, and the read that follows
  // reports it lost.
  void checkPing() {
    int sock = mosquitto_socket(mosq_);
    if (sock < 0 || pingUnanswered_ || !open_.load(std::memory_order_acquire)) return;
    if (core::Clock::now() - lastIn_ < std::chrono::seconds(kKeepAliveSeconds) + kPingAnswerLimit) return;
    pingUnanswered_ = true;
    ::shutdown(sock, SHUT_RDWR);
  }

  BrokerAddress address_;
  mosquitto* mosq_ = nullptr;
  int wakeFd_ = -1;
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> open_{false};  // CONNACK accepted and not lost since

  // Network thread only.
  int version_ = MQTT_PROTOCOL_V311;
  bool retryOlderVersion_ = false;
  core::Error refused_;               // the CONNACK refusal of the current attempt
  core::Clock::time_point lastIn_{};  // when bytes last came in on the open connection
  bool pingUnanswered_ = false;       // the connection was cut for an unanswered ping

  // Requests to the network thread.
  core::Mutex cmdMu_;
  bool quit_ GUARDED_BY(cmdMu_) = false;
  bool startAttempt_ GUARDED_BY(cmdMu_) = false;
  std::shared_ptr<Completion> attempt_ GUARDED_BY(cmdMu_);  // the first-connection attempt in progress
  core::Clock::time_point nextReconnect_ GUARDED_BY(cmdMu_){};
  core::Duration reconnectPause_ GUARDED_BY(cmdMu_) = kFirstReconnectPause;

  // The first-connection attempt Run still waits for (Run's thread only).
  std::shared_ptr<Completion> pending_;

  // Held around every library call that may write, close or open the
  // socket: a publication's hand-over, and the network thread's reads,
  // writes, connection attempts and goodbye. Taken before pubMu_.
  core::Mutex sockMu_;

  // One publication waiting for the report of its write.
  struct Waiter {
    core::CondVar cv;
    bool done = false;  // guarded by pubMu_, as is err
    core::Error err;
  };

  // What is known of the message with one id on one connection; at most one
  // unwritten message has a given id (kMaxUnwritten).
  struct Slot {
    uint64_t epoch = 0;        // the connection it tells of (epoch_ then)
    Waiter* waiter = nullptr;  // its publisher waits for the report
    bool written = false;      // reported before its publisher looked
    bool abandoned = false;    // its publisher gave up; a report is ignored
  };

  // The slot of `mid` on the current connection; what it recorded of an
  // earlier one is dropped.
  Slot& slotOf(int mid) REQUIRES(pubMu_) {
    Slot& slot = slots_[static_cast<size_t>(mid)];
    if (slot.epoch != epoch_) slot = Slot{.epoch = epoch_};
    return slot;
  }

  // The publications' room among the unwritten messages and their reports,
  // by message id.
  core::Mutex pubMu_;
  std::unique_ptr<Slot[]> slots_ GUARDED_BY(pubMu_) = std::make_unique<Slot[]>(kMessageIDs);
  bool accepting_ GUARDED_BY(pubMu_) = false;  // the connection takes messages
  int64_t unwritten_ GUARDED_BY(pubMu_) = 0;   // handed over, not yet written
  uint64_t epoch_ GUARDED_BY(pubMu_) = 0;      // connections lost so far
  int waiting_ GUARDED_BY(pubMu_) = 0;         // slots with a waiter
  int roomWaiters_ GUARDED_BY(pubMu_) = 0;
  core::CondVar roomCv_;  // room among the unwritten messages, or the connection lost

  std::jthread thread_;  // the network thread; declared last, stopped first
};

}  // namespace

std::unique_ptr<MQTTPublisher::Impl> NewMosquittoSession(const config::MQTTConfig& cfg, const std::string& url) {
  return std::make_unique<MosquittoSession>(cfg, url);
}

}  // namespace mqttpub

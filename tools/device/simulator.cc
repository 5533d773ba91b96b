#include "device/simulator.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/mutex.h"
#include "core/text.h"
#include "device/frames.h"
#include "wire/numbering.h"
#include "wire/status.h"

namespace devicesim {

using Clock = std::chrono::steady_clock;

std::string_view BehaviourName(Behaviour b) {
  switch (b) {
    case Behaviour::Normal: return "normal";
    case Behaviour::WrongPassword: return "wrong-password";
    case Behaviour::WrongKey: return "wrong-key";
    case Behaviour::Malformed: return "malformed";
    case Behaviour::Repeat: return "repeat";
    case Behaviour::Skip: return "skip";
  }
  return "normal";
}

namespace {

// Latency samples kept per device; beyond this, every further sample
// replaces a random earlier one (reservoir sampling), so long runs stay small.
constexpr size_t kMaxSamples = 20000;

// Bytes that are no envelope: a field key announcing more bytes than follow.
const std::string kMalformed("\x0a\xff\xff\xff\x0f\x01\x02", 7);

wire::Key wrongKeyOf(const wire::Key& k) {
  wire::Key w = k;
  for (auto& b : w) b = static_cast<uint8_t>(b ^ 0xA5);
  return w;
}

std::string wrongPasswordOf(const std::string& secret) {
  std::string p = secret;
  if (p.empty()) return "wrong";
  p.back() = p.back() == '0' ? '1' : '0';
  return p;
}

uint64_t unixMillis() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  i = std::min(i, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

std::string millisText(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, ms < 10 ? "%.2fms" : "%.1fms", ms);
  return buf;
}

}  // namespace

struct Simulator::Device {
  Device(const iotauth::Device& id, Behaviour b, const wire::Key& key, const wire::IV& iv)
      : identity(id),
        behaviour(b),
        key(key),
        sendKey(b == Behaviour::WrongKey ? wrongKeyOf(key) : key),
        checker(id.DeviceID, key, iv) {}

  const iotauth::Device identity;
  const Behaviour behaviour;
  const wire::Key key;
  const wire::Key sendKey;
  std::unique_ptr<mqtt::async_client> client;

  // Paho's callback thread and the sending loop meet here.
  mutable core::Mutex mu;
  ReplyChecker checker GUARDED_BY(mu);
  bool admitted GUARDED_BY(mu) = false;
  bool refused GUARDED_BY(mu) = false;
  bool registered GUARDED_BY(mu) = false;
  std::string connectError GUARDED_BY(mu);
  uint32_t frame GUARDED_BY(mu) = 0;  // current upstream frame
  uint32_t seq GUARDED_BY(mu) = 0;
  bool awaiting GUARDED_BY(mu) = false;   // the current frame has no reply yet
  uint32_t resends GUARDED_BY(mu) = 0;    // of the current frame
  uint64_t abandoned GUARDED_BY(mu) = 0;  // frames given up on
  bool malformedTurn GUARDED_BY(mu) = false;
  Clock::time_point lastAttempt GUARDED_BY(mu){};
  Clock::time_point nextSend GUARDED_BY(mu){};
  std::map<uint32_t, Clock::time_point> sentAt GUARDED_BY(mu);  // frame -> its last sending
  uint64_t framesSent GUARDED_BY(mu) = 0, retries GUARDED_BY(mu) = 0, malformedSent GUARDED_BY(mu) = 0;
  uint64_t replies GUARDED_BY(mu) = 0, checked GUARDED_BY(mu) = 0, repeated GUARDED_BY(mu) = 0,
                   unsolicited GUARDED_BY(mu) = 0, errors GUARDED_BY(mu) = 0;
  std::string firstError GUARDED_BY(mu);
  std::vector<double> samples GUARDED_BY(mu);
  uint64_t sampleCount GUARDED_BY(mu) = 0;
  uint64_t rng GUARDED_BY(mu) = 0x9E3779B97F4A7C15ull;

  void error(std::string text) REQUIRES(mu) {
    ++errors;
    if (firstError.empty()) firstError = std::move(text);
  }
  void sample(double ms) REQUIRES(mu) {
    ++sampleCount;
    if (samples.size() < kMaxSamples) {
      samples.push_back(ms);
      return;
    }
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    uint64_t j = rng % sampleCount;
    if (j < kMaxSamples) samples[j] = ms;
  }

  // The payloads due at `now`, in the order to send them, with the device's
  // state moved on as if they were sent.
  std::vector<std::string> due(Clock::time_point now, const Options& o) REQUIRES(mu) {
    std::vector<std::string> out;
    if (!admitted || now < nextSend) return out;
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    if (behaviour == Behaviour::Malformed && malformedTurn) {
      malformedTurn = false;
      out.push_back(kMalformed);
      ++malformedSent;
      nextSend = now + period;
    } else if (awaiting) {
      resendCurrent(now, o, out);
    } else {
      uint32_t next = nextFrame(o);
      if (!appendFrame(out, next, 1, o)) return out;
      if (behaviour == Behaviour::Repeat) out.push_back(out.back());
      startFrame(next, now);
      nextSend = now + period;
    }
    return out;
  }

  // The next frame number: the first one, or the one after the current
  // frame (two after it for a device that skips).
  uint32_t nextFrame(const Options& o) const REQUIRES(mu) {
    if (frame == 0) return std::max<uint32_t>(o.firstFrame, 1);
    uint32_t next = wire::NextFrame(frame);
    return behaviour == Behaviour::Skip ? wire::NextFrame(next) : next;
  }

  void startFrame(uint32_t next, Clock::time_point now) REQUIRES(mu) {
    frame = next;
    seq = 1;
    resends = 0;
    ++framesSent;
    lastAttempt = now;
    malformedTurn = true;
    // A device with the wrong key is never answered and waits for nothing.
    if (behaviour == Behaviour::WrongKey) return;
    awaiting = true;
    checker.Sent(next);
    sentAt[next] = now;
  }

  // No reply yet to the current frame: once the reply time is over, the same
  // frame again with the next sequence number, or, after the last resend,
  // the device gives up on it and goes on.
  void resendCurrent(Clock::time_point now, const Options& o, std::vector<std::string>& out) REQUIRES(mu) {
    if (now - lastAttempt < o.replyTimeout) return;
    if (resends >= o.maxResends) {
      awaiting = false;
      ++abandoned;
      checker.GiveUp(frame);
      sentAt.erase(frame);
      return;
    }
    if (!appendFrame(out, frame, wire::NextFrame(seq), o)) return;
    seq = wire::NextFrame(seq);
    ++retries;
    ++resends;
    lastAttempt = now;
    sentAt[frame] = now;
  }

  bool appendFrame(std::vector<std::string>& out, uint32_t f, uint32_t s, const Options& o) REQUIRES(mu) {
    auto p = RegistrationFrame(identity, f, s, sendKey, o.iv, unixMillis());
    if (!p) {
      error(p.error().message());
      return false;
    }
    out.push_back(std::move(*p));
    return true;
  }

  // Why the device failed the run, or "" when it behaved as its behaviour
  // asks. `awaiting` counts its frames without a reply.
  std::string failure(size_t awaiting) const REQUIRES(mu) {
    if (behaviour == Behaviour::WrongPassword) {
      if (admitted) return "admitted with a wrong password";
      if (!refused) return "not refused by the broker: " + connectError;
      return "";
    }
    if (!admitted) return "not admitted: " + connectError;
    if (errors > 0) return firstError;
    if (framesSent == 0) return "sent no frame";
    // Admitted, frames sent, no reply received: as it should be.
    if (behaviour == Behaviour::WrongKey) return "";
    if (awaiting > 0) return std::to_string(awaiting) + " frame(s) without a reply";
    if (!registered) return "not registered";
    return "";
  }
};

Simulator::Simulator(Options options) : options_(std::move(options)) {}

Simulator::~Simulator() {
  for (auto& d : devices_) {
    if (d->client) d->client->disable_callbacks();
  }
}

// The connection and subscription of every device while they are under way,
// by the device's position.
struct Simulator::Admission {
  std::vector<mqtt::token_ptr> connects;
  std::vector<mqtt::token_ptr> subscribes;
};

core::Result<Summary> Simulator::Run(const core::Context& ctx) {
  if (auto err = prepareDevices()) return std::unexpected(err);
  started_ = Clock::now();
  ready_.store(true, std::memory_order_release);
  Admission admission;
  connectAll(admission);
  subscribeConnected(admission);
  admitSubscribed(admission);
  sendFrames(ctx);
  drainReplies(ctx);
  disconnectAll();
  return figures(true);
}

core::Error Simulator::prepareDevices() {
  if (options_.devices.empty()) return core::Error::New("no devices to simulate");
  if (!(options_.rate > 0)) return core::Error::New("rate must be positive");
  for (size_t i = 0; i < options_.devices.size(); ++i) {
    const auto& id = options_.devices[i];
    auto key = wire::DecodeKey(id.KeyHex);
    if (!key) return core::Error::Wrap("device " + core::Hex08(id.DeviceID) + " key", key.error());
    Behaviour b = i < options_.behaviours.size() ? options_.behaviours[i] : Behaviour::Normal;
    auto d = std::make_unique<Device>(id, b, *key, options_.iv);
    try {
      d->client = std::make_unique<mqtt::async_client>(options_.brokerURL, id.Username, nullptr);
    } catch (const std::exception& e) {
      return core::Error::New(std::string("MQTT client: ") + e.what());
    }
    Device* dp = d.get();
    d->client->set_message_callback([this, dp](mqtt::const_message_ptr m) {
      if (!m) return;
      const auto& p = m->get_payload_ref();
      onReply(*dp, std::string_view(p.data(), p.size()));
    });
    devices_.push_back(std::move(d));
  }
  return {};
}

// Starts every device's connection at once.
void Simulator::connectAll(Admission& a) {
  a.connects.resize(devices_.size());
  for (size_t i = 0; i < devices_.size(); ++i) {
    Device& d = *devices_[i];
    auto opts = mqtt::connect_options_builder()
                    .mqtt_version(MQTTVERSION_3_1_1)
                    .user_name(d.identity.Username)
                    .password(d.behaviour == Behaviour::WrongPassword ? wrongPasswordOf(d.identity.SecretHex)
                                                                      : d.identity.SecretHex)
                    .clean_session(true)
                    .keep_alive_interval(std::chrono::seconds(30))
                    .connect_timeout(options_.connectTimeout)
                    .finalize();
    try {
      a.connects[i] = d.client->connect(opts);
    } catch (const std::exception& e) {
      core::MutexLock lock(d.mu);
      d.connectError = std::string("connect: ") + e.what();
    }
  }
}

// Waits for each connection (all of them within one connect timeout) and
// subscribes each device that connected to its downstream topic.
void Simulator::subscribeConnected(Admission& a) {
  auto connectUntil = Clock::now() + options_.connectTimeout + std::chrono::seconds(1);
  a.subscribes.resize(devices_.size());
  for (size_t i = 0; i < devices_.size(); ++i) {
    Device& d = *devices_[i];
    if (!a.connects[i]) continue;
    std::string why;
    bool connected = false;
    try {
      auto left = std::max(Clock::duration::zero(), connectUntil - Clock::now());
      connected = a.connects[i]->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!connected) why = "connect: timed out";
    } catch (const mqtt::exception& e) {
      why = std::string("connect: ") + e.what();
      // CONNACK 4 (bad user name or password) or 5 (not authorized): the
      // broker said no. Anything else (no broker, a timeout) is no refusal.
      if (e.get_return_code() == 4 || e.get_return_code() == 5) {
        core::MutexLock lock(d.mu);
        d.refused = true;
      }
    }
    if (connected) {
      try {
        a.subscribes[i] = d.client->subscribe(wire::DownstreamTopic(d.identity.DeviceID), 0);
      } catch (const std::exception& e) {
        why = std::string("subscribe: ") + e.what();
      }
    }
    if (!why.empty()) {
      core::MutexLock lock(d.mu);
      d.connectError = why;
    }
  }
}

// Waits for each subscription; a device whose subscription the broker
// granted is admitted.
void Simulator::admitSubscribed(Admission& a) {
  for (size_t i = 0; i < devices_.size(); ++i) {
    Device& d = *devices_[i];
    if (!a.subscribes[i]) continue;
    std::string why;
    try {
      if (!a.subscribes[i]->wait_for(options_.connectTimeout)) {
        why = "subscribe: timed out";
      } else {
        auto granted = a.subscribes[i]->get_subscribe_response();
        for (auto rc : granted.get_reason_codes()) {
          if (rc >= 0x80) why = "subscribe: refused by the broker";
        }
      }
    } catch (const mqtt::exception& e) {
      why = std::string("subscribe: ") + e.what();
    }
    core::MutexLock lock(d.mu);
    if (why.empty()) {
      d.admitted = true;
    } else {
      d.connectError = why;
    }
  }
}

// Sends until the duration is over or the context ends.
void Simulator::sendFrames(const core::Context& ctx) {
  auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.rate));
  auto start = Clock::now();
  for (size_t i = 0; i < devices_.size(); ++i) {
    // Spread the devices' first frames over one period.
    core::MutexLock lock(devices_[i]->mu);
    devices_[i]->nextSend = start + period * static_cast<int64_t>(i) / static_cast<int64_t>(devices_.size());
  }
  auto sendUntil = options_.duration.count() > 0 ? start + options_.duration : Clock::time_point::max();
  while (!ctx.Done() && Clock::now() < sendUntil) {
    auto now = Clock::now();
    for (auto& d : devices_) sendDue(*d, now);
    ctx.WaitFor(std::chrono::milliseconds(5));
  }
}

// Gives the last frames the drain timeout to be answered; the wait ends as
// soon as no device waits for a reply.
void Simulator::drainReplies(const core::Context& ctx) {
  // Stopped from outside, the run ends soon: the last replies get a moment only.
  auto drain = ctx.Done() ? std::min<std::chrono::milliseconds>(options_.drainTimeout, std::chrono::seconds(2))
                          : options_.drainTimeout;
  auto drainUntil = Clock::now() + drain;
  while (Clock::now() < drainUntil) {
    bool waiting = false;
    for (auto& d : devices_) {
      core::MutexLock lock(d->mu);
      if (d->behaviour != Behaviour::WrongKey && d->checker.Awaiting() > 0) waiting = true;
    }
    if (!waiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Disconnects every connected device, waiting a moment for each.
void Simulator::disconnectAll() {
  std::vector<mqtt::token_ptr> disconnects;
  for (auto& d : devices_) {
    try {
      if (d->client->is_connected()) disconnects.push_back(d->client->disconnect());
    } catch (const std::exception&) {
    }
  }
  for (auto& t : disconnects) {
    try {
      t->wait_for(std::chrono::seconds(2));
    } catch (const std::exception&) {
    }
  }
}

void Simulator::sendDue(Device& d, Clock::time_point now) {
  std::vector<std::string> payloads;
  {
    core::MutexLock lock(d.mu);
    payloads = d.due(now, options_);
  }
  // Publishing outside the device's lock: paho's callback thread takes it.
  const std::string topic = wire::UpstreamTopic(d.identity.DeviceID);
  for (const auto& p : payloads) {
    try {
      d.client->publish(topic, p.data(), p.size(), 0, false);
    } catch (const std::exception& e) {
      core::MutexLock lock(d.mu);
      d.error(std::string("publish: ") + e.what());
    }
  }
}

void Simulator::onReply(Device& d, std::string_view payload) {
  auto now = Clock::now();
  core::MutexLock lock(d.mu);
  ++d.replies;
  if (d.behaviour == Behaviour::WrongKey) {
    d.error("reply to a frame encrypted with a wrong key");
    return;
  }
  ReplyOutcome r = d.checker.Check(payload);
  if (r.Err) {
    d.error(r.Err.message());
    return;
  }
  ++d.checked;
  if (r.Unsolicited) {
    ++d.unsolicited;
    return;
  }
  if (r.Repeat) {
    ++d.repeated;
  } else if (auto it = d.sentAt.find(r.ReplyFrame); it != d.sentAt.end()) {
    d.sample(std::chrono::duration<double, std::milli>(now - it->second).count());
    d.sentAt.erase(it);
  }
  if (r.ReplyFrame == d.frame && !r.Repeat) d.awaiting = false;
  if (r.Status != 0) {
    d.error("registration refused: " + wire::StatusName(r.Status) + (r.Message.empty() ? "" : ": " + r.Message));
    return;
  }
  d.registered = true;
}

Summary Simulator::Progress() const {
  if (!ready_.load(std::memory_order_acquire)) return Summary{};
  return figures(false);
}

Summary Simulator::figures(bool final) const {
  Summary s;
  s.devices = devices_.size();
  std::vector<double> samples;
  for (const auto& dp : devices_) {
    const Device& d = *dp;
    core::MutexLock lock(d.mu);
    if (d.admitted) ++s.admitted;
    if (d.refused) ++s.refused;
    if (d.registered) ++s.registered;
    s.framesSent += d.framesSent;
    s.retries += d.retries;
    s.malformedSent += d.malformedSent;
    s.replies += d.replies;
    s.repliesChecked += d.checked;
    s.repeatedReplies += d.repeated;
    s.unsolicited += d.unsolicited;
    s.errors += d.errors;
    size_t awaiting = (d.behaviour == Behaviour::WrongKey ? 0 : d.checker.Awaiting()) + d.abandoned;
    s.unanswered += final ? awaiting : d.abandoned;
    samples.insert(samples.end(), d.samples.begin(), d.samples.end());
    if (!final) continue;

    std::string why = d.failure(awaiting);
    if (!why.empty()) {
      s.failures.push_back(d.identity.DeviceIDHex + " (" + std::string(BehaviourName(d.behaviour)) + "): " + why);
    }
  }
  s.p50Millis = percentile(samples, 0.50);
  s.p99Millis = percentile(samples, 0.99);
  s.elapsedSeconds = std::chrono::duration<double>(Clock::now() - started_).count();
  s.ok = final && s.failures.empty();
  return s;
}

core::json::Value Summary::JSON() const {
  core::json::Value v = core::json::Value::object();
  v["ok"] = ok;
  v["devices"] = devices;
  v["admitted"] = admitted;
  v["refused"] = refused;
  v["registered"] = registered;
  v["frames_sent"] = framesSent;
  v["retries"] = retries;
  v["malformed_sent"] = malformedSent;
  v["replies"] = replies;
  v["replies_checked"] = repliesChecked;
  v["repeated_replies"] = repeatedReplies;
  v["unsolicited"] = unsolicited;
  v["errors"] = errors;
  v["unanswered"] = unanswered;
  v["latency_p50_ms"] = std::round(p50Millis * 1000) / 1000;
  v["latency_p99_ms"] = std::round(p99Millis * 1000) / 1000;
  v["elapsed_seconds"] = std::round(elapsedSeconds * 10) / 10;
  core::json::Value f = core::json::Value::array();
  for (const auto& x : failures) f.push_back(x);
  v["failures"] = std::move(f);
  return v;
}

std::string Summary::Line(bool final) const {
  std::string s = std::to_string(admitted) + "/" + std::to_string(devices) + " devices admitted, " +
                  std::to_string(registered) + " registered, " + std::to_string(framesSent) + " frames sent";
  if (retries > 0) s += " (" + std::to_string(retries) + " again)";
  s += ", " + std::to_string(repliesChecked) + " replies checked";
  if (unsolicited > 0) s += " (" + std::to_string(unsolicited) + " unsolicited)";
  s += ", " + std::to_string(errors) + " errors";
  if (final || unanswered > 0) s += ", " + std::to_string(unanswered) + " unanswered";
  s += ", latency p50 " + millisText(p50Millis) + " p99 " + millisText(p99Millis);
  if (final) s += ok ? ": PASS" : ": FAIL";
  return s;
}

}  // namespace devicesim

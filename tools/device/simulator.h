// The device simulator: N TMX3 devices on the broker, each connecting with
// its own credentials, subscribing to its downstream topic, sending
// registration frames at a chosen rate with the firmware's numbering (a new
// frame at sequence 1; the same frame again with the next sequence number
// when no reply came in time, a few times at most), and checking every reply
// it receives. A correct reply to a frame the device is not waiting for (a
// test reply from the console) is counted as unsolicited and ignored.
//
// Some devices can misbehave on purpose, to watch the server handle it:
//   WrongPassword  connects with a wrong password: must be refused;
//   WrongKey       encrypts its frames with a wrong key: must get no reply;
//   Malformed      sends an undecodable frame between its good ones: only
//                  the good ones are answered;
//   Repeat         sends every frame twice, identical: the second is
//                  answered by a repeated reply;
//   Skip           leaves out every other frame number: still answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "iotauth/device.h"
#include "wire/codec.h"

namespace devicesim {

enum class Behaviour { Normal, WrongPassword, WrongKey, Malformed, Repeat, Skip };

std::string_view BehaviourName(Behaviour b);

struct Options {
  std::string brokerURL = "tcp://127.0.0.1:1883";
  // One simulated device per identity.
  std::vector<iotauth::Device> devices;
  // How each device behaves, by position; devices beyond the list are Normal.
  std::vector<Behaviour> behaviours;
  wire::IV iv{};
  // Registration frames per second and device.
  double rate = 1.0;
  // How long frames are sent; zero: until the context ends.
  std::chrono::milliseconds duration{0};
  // A frame without a reply by then is sent again with the next sequence
  // number, up to maxResends times; then the device gives up on it (the frame
  // counts as unanswered) and goes on with the next frame.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(5);
  uint32_t maxResends = 3;
  // After the last frame, how long the last replies are waited for (the
  // wait ends as soon as every frame is answered).
  std::chrono::milliseconds drainTimeout = std::chrono::seconds(15);
  // How long connecting and subscribing may take.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // The first upstream frame number (above 1 to continue after an earlier run
  // against the same server, whose frame rules refuse older frames).
  uint32_t firstFrame = 1;
};

// Figures of a run, live or final.
struct Summary {
  size_t devices = 0;
  size_t admitted = 0;      // connected and subscribed to their downstream topic
  size_t refused = 0;       // refused by the broker
  size_t registered = 0;    // received at least one reply with status OK
  uint64_t framesSent = 0;  // new upstream frames
  uint64_t retries = 0;     // frames sent again with the next sequence number
  uint64_t malformedSent = 0;
  uint64_t replies = 0;         // downstream messages received
  uint64_t repliesChecked = 0;  // replies that passed every check
  uint64_t repeatedReplies = 0;
  uint64_t unsolicited = 0;  // correct replies to no frame the device waits for, ignored
  uint64_t errors = 0;       // wrong replies, refused registrations, failed publications
  uint64_t unanswered = 0;   // frames given up on, or still without a reply at the end
  double p50Millis = 0;      // latency from a frame's last sending to its reply
  double p99Millis = 0;
  double elapsedSeconds = 0;
  bool ok = false;  // final only: every device did what its behaviour expects
  // Final only: "<device>: <reason>" for each device that did not.
  std::vector<std::string> failures;

  core::json::Value JSON() const;
  // "20/20 devices admitted, 20 registered, ..." (final adds PASS or FAIL).
  std::string Line(bool final) const;
};

class Simulator {
 public:
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Connects every device, sends frames for the duration (or until ctx
  // ends), waits up to the drain timeout for the last replies, disconnects,
  // and returns the final figures. An error only when nothing could start
  // (no devices, a malformed broker URL).
  core::Result<Summary> Run(const core::Context& ctx);

  // The figures so far; callable from any thread while Run runs (all zero
  // until the devices are prepared).
  Summary Progress() const;

 private:
  struct Device;
  struct Admission;
  // The steps of Run, in order.
  core::Error prepareDevices();
  void connectAll(Admission& a);
  void subscribeConnected(Admission& a);
  void admitSubscribed(Admission& a);
  void sendFrames(const core::Context& ctx);
  void drainReplies(const core::Context& ctx);
  void disconnectAll();

  void sendDue(Device& d, std::chrono::steady_clock::time_point now);
  void onReply(Device& d, std::string_view payload);
  Summary figures(bool final) const;

  Options options_;
  // Filled and started_ set by Run before ready_ is; read by other threads
  // only once ready_ is seen.
  std::vector<std::unique_ptr<Device>> devices_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> ready_{false};
};

}  // namespace devicesim

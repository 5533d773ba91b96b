/*
 * Turns one upstream message into a registration and an encrypted reply. A message is decoded and
 * checked, then judged by the frame rules under its device's lock, and ends either in a replay of
 * the recorded reply or in a new registration. Every reply to a message goes through
 * sendRegisterResponse, which records it before publishing, so a failed publication can be retried
 * without registering again. Two locks are involved: the long DeviceLock, taken first, and the
 * short record lock inside a Metrics handle, which must be released before any network call and
 * before calling permanent or setError.
 */
#include "upstream/processor.h"

#include <exception>
#include <optional>
#include <utility>

#include "core/text.h"
#include "core/timetext.h"
#include "upstream/frames.h"
#include "upstream/gbk.h"
#include "wire/status.h"

namespace upstream {

namespace {

namespace v1 = wire::tmx3v1;

constexpr int32_t kStatusOK = v1::OK;
constexpr int32_t kStatusErrParam = v1::ERR_PARAM;
constexpr size_t kTextLimit = 32;

uint64_t nowUnixMillis() { return static_cast<uint64_t>(core::Time::Now().UnixNano() / 1'000'000); }

// A view, not a copy: the key must outlive the call that receives the span.
std::span<const uint8_t> keySpan(const wire::Key& k) { return {k.data(), k.size()}; }

}  // namespace

// The flag held_ is the real lock. The mutex mu_ is held only while the flag is tested or changed,
// so a waiter sleeps on the condition variable and can leave when its context ends.
core::Error Processor::DeviceLock::Lock(const core::Context& ctx) {
  core::MutexLock l(mu_);
  // A free lock is taken even by a context that has ended.
  if (!core::WaitUntil(ctx, cv_, mu_, [this]() REQUIRES(mu_) { return !held_; })) return ctx.Err();
  held_ = true;
  return {};
}

void Processor::DeviceLock::Unlock() {
  {
    core::MutexLock l(mu_);
    held_ = false;
  }
  // One wake-up is enough, since only one waiter can take the lock. Notifying after mu_ is
  // released needs the DeviceLock to still exist, which holds because the map never removes an
  // entry.
  cv_.NotifyOne();
}

// Holds a device's lock until the end of the scope, whatever the path.
class Processor::DeviceGuard {
 public:
  // Construction takes nothing; the caller must call Lock and check its error.
  explicit DeviceGuard(DeviceLock& l) : l_(l) {}
  ~DeviceGuard() {
    if (locked_) l_.Unlock();
  }
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;
  core::Error Lock(const core::Context& ctx) {
    core::Error err = l_.Lock(ctx);
    // Stays false when the wait was given up, so the destructor does not release a lock that
    // another thread holds.
    locked_ = err.ok();
    return err;
  }

 private:
  DeviceLock& l_;
  bool locked_ = false;
};

// The cache, registrar, publisher and metrics are kept by reference and must outlive the
// processor; the IV is a copy.
Processor::Processor(iotauth::Cache& cache, slot::Registrar& registrar, Publisher& publisher, Metrics& metrics,
                     const wire::IV& fixedIV)
    : cache_(cache), registrar_(registrar), publisher_(publisher), metrics_(metrics), fixedIV_(fixedIV) {}

std::unique_ptr<Processor> NewProcessor(iotauth::Cache& cache, slot::Registrar& registrar, Publisher& publisher,
                                        Metrics& metrics, const wire::IV& fixedIV) {
  return std::make_unique<Processor>(cache, registrar, publisher, metrics, fixedIV);
}

core::Error Processor::Process(const core::Context& ctx, std::string_view topic, std::string_view payload) {
  // Nothing may escape to the consumer's thread. An exception is a fault of
  // this code, not of the message: marked so, the consumer retries it a few
  // times and then gives the record up.
  try {
    return process(ctx, topic, payload);
  } catch (const std::exception& e) {
    metrics_.transient.Add();
    return NewInternalFault(e.what());
  } catch (...) {
    metrics_.transient.Add();
    return NewInternalFault("unknown exception");
  }
}

core::Error Processor::process(const core::Context& ctx, std::string_view topic, std::string_view payload) {
  metrics_.kafkaReceived.Add();
  auto up = decodeUpstream(topic, payload);
  // The failure has already been counted in decodeUpstream, so it is passed on as it is.
  if (!up) return up.error();
  const uint32_t deviceID = up->deviceID;

  // A foreign device class changes no upstream numbering: answered before
  // the frame rules and without the device's lock.
  if (up->req.register_().iot_type() != 1) {
    return sendRegisterResponse(ctx, deviceID, up->env, up->key, kStatusErrParam, "IotType must be 0001", false);
  }

  // Held until return, so a second copy of a frame waits here and then finds the reply the first
  // one recorded. Without it, both could pass the frame rules and register.
  DeviceGuard guard(deviceLock(deviceID));
  if (core::Error err = guard.Lock(ctx)) {
    metrics_.transient.Add();
    return err;
  }

  // A frame seen before gets the reply sent for it again.
  auto stored = applyFrameRules(*up);
  if (!stored) return stored.error();
  if (*stored) {
    return sendRegisterResponse(ctx, deviceID, up->env, up->key, (*stored)->status, (*stored)->message, true);
  }

  return registerAndReply(ctx, *up);
}

// The frame rules for a frame, with the device's lock held: the reply on
// record when the frame was answered before, none for a frame to register.
// A refused frame is a permanent failure.
core::Result<std::optional<Processor::StoredReply>> Processor::applyFrameRules(const Upstream& up) {
  core::Result<bool> repeat;
  StoredReply stored;
  {
    // The handle must be gone before permanent runs, because that takes the same record's lock
    // again. The stored reply is copied out under the lock for the same reason: it is used after
    // the record is released.
    auto st = metrics_.device(up.deviceID);
    repeat = acceptUpstreamSequence(*st, up.env.frame(), up.env.seq());
    if (repeat && *repeat) stored = {st->lastReplyStatus, st->lastReplyMessage};
  }
  if (!repeat) return core::Fail(permanent(up.deviceID, repeat.error()));
  // Covers new frames and also repeated ones that were never answered, for instance after a
  // transient registration failure.
  if (!*repeat) return std::nullopt;
  return stored;
}

// The topic, the device, its key, the envelope and the command, each checked;
// every failure but an unloaded cache is permanent.
core::Result<Processor::Upstream> Processor::decodeUpstream(std::string_view topic, std::string_view payload) {
  auto parsed = wire::ParseTopic(topic);
  // Without a parsed topic no device is known. Passing 0 counts the message as invalid but touches
  // no device record.
  if (!parsed) return core::Fail(permanent(0, core::Error::Wrap("reject topic", parsed.error())));
  const uint32_t deviceID = parsed->DeviceID;
  if (parsed->IotType != wire::kIotType) {
    return core::Fail(permanent(
        deviceID, core::Error::New("reject topic: IotType " + std::to_string(parsed->IotType) + " is not served")));
  }
  if (parsed->Direction != wire::kUpstream) {
    return core::Fail(
        permanent(deviceID, core::Error::New("reject topic: direction " + parsed->Direction + " is not upstream")));
  }

  auto dev = cache_.Device(deviceID);
  if (!dev) {
    // Before the first load, a missing device says nothing about the message, so the error is left
    // retryable. Once the cache has loaded, the same miss is final.
    if (cache_.Status().LoadedAt.IsZero()) {
      metrics_.transient.Add();
      return core::Fail(core::Error::New("authentication cache is not loaded"));
    }
    return core::Fail(permanent(deviceID, dev.error()));
  }

  auto key = wire::DecodeKey((*dev)->KeyHex());
  if (!key) return core::Fail(permanent(deviceID, key.error()));

  wire::DecodedRequest decoded = wire::DecodeRequest(payload, keySpan(*key), fixedIV_);
  if (decoded.Err) return core::Fail(permanent(deviceID, decoded.Err));
  Upstream up{deviceID, *key, std::move(*decoded.Envelope), std::move(*decoded.Request)};

  // The envelope must name the device of the topic, since the key and the record were chosen by
  // the topic. Zero is refused for frame and seq because DeviceState uses frame 0 for "none yet"
  // and numbering starts at 1.
  if (up.env.protocol() != 1 || up.env.device_id() != deviceID || up.env.frame() == 0 || up.env.seq() == 0) {
    return core::Fail(permanent(deviceID, core::Error::New("Envelope identity, protocol, frame or seq is invalid")));
  }
  // Without this check, register_() would return an empty default message for another command, and
  // process would judge its fields as if they had been sent.
  if (up.req.cmd_case() != v1::Request::kRegister) {
    return core::Fail(permanent(deviceID, core::Error::New("unsupported request command")));
  }
  return up;
}

// A new frame: its texts decoded, the device registered at the slot service,
// and the outcome answered. The device's lock is held.
core::Error Processor::registerAndReply(const core::Context& ctx, const Upstream& up) {
  const uint32_t deviceID = up.deviceID;
  const v1::Register& reg = up.req.register_();
  // The limit applies to the GBK bytes, not to the result: 32 bytes can hold 16 Chinese
  // characters, which take 48 bytes in UTF-8. A bad text is answered with an error status and
  // never reaches the registrar.
  auto modelNo = decodeGBK(reg.model_no(), kTextLimit);
  if (!modelNo) {
    return sendRegisterResponse(ctx, deviceID, up.env, up.key, kStatusErrParam, "ModelNo: " + modelNo.error().message(),
                                false);
  }
  auto productString = decodeGBK(reg.product_string(), kTextLimit);
  if (!productString) {
    return sendRegisterResponse(ctx, deviceID, up.env, up.key, kStatusErrParam,
                                "ProductString: " + productString.error().message(), false);
  }

  slot::RegisterInput in;
  in.DeviceID = deviceID;
  in.IotType = 1;
  in.ModelNo = std::move(*modelNo);
  in.VendorID = static_cast<uint16_t>(reg.vendor_id());
  in.ProductID = static_cast<uint16_t>(reg.product_id());
  in.Version = reg.version();
  in.ProductString = std::move(*productString);
  in.Platform = static_cast<uint16_t>(reg.platform());
  in.UUIDHex = core::HexUpper(reg.uuid());
  in.FirmwareVer = reg.firmware_ver();
  in.LauncherVer = reg.launcher_ver();
  in.ConfigVer = reg.config_ver();
  in.Protocol = up.env.protocol();
  in.Frame = up.env.frame();

  // A remote call made under the device's lock but with no Metrics handle alive, so readers and
  // other devices of the record's stripe are not held up.
  core::Error err = registrar_.Register(ctx, in);
  if (err.ok()) {
    metrics_.registerOK.Add();
    return sendRegisterResponse(ctx, deviceID, up.env, up.key, kStatusOK, "", false);
  }
  // A final refusal is an answer, not a processing failure: once the reply is published, Process
  // returns no error and the message is done.
  if (slot::IsPermanent(err)) {
    metrics_.registerError.Add();
    return sendRegisterResponse(ctx, deviceID, up.env, up.key, kStatusErrParam, userSafeError(err), false);
  }
  // No reply is recorded, so the retried message registers again.
  metrics_.transient.Add();
  setError(deviceID, err);
  return err;
}

// The numbered, encrypted RegisterResp frame for a device's downstream topic.
core::Result<std::string> Processor::encodeRegisterResp(uint32_t deviceID, const ReplyNumbers& numbers,
                                                        uint32_t replyFrame, int32_t status, std::string_view message,
                                                        const wire::Key& key) const {
  v1::Response resp;
  v1::RegisterResp* rr = resp.mutable_register_resp();
  // Names the upstream frame being answered, while the envelope below carries the downstream
  // numbering. The answer to upstream frame 7 may travel as downstream frame 3, seq 1.
  rr->set_reply_frame(replyFrame);
  rr->set_status(static_cast<v1::Status>(status));
  rr->set_message(std::string(message));

  v1::Envelope out;
  out.set_protocol(1);
  out.set_device_id(deviceID);
  out.set_frame(numbers.Frame);
  out.set_seq(numbers.Seq);
  out.set_timestamp(nowUnixMillis());
  return wire::EncodeResponse(out, resp, keySpan(key), fixedIV_);
}

core::Error Processor::sendRegisterResponse(const core::Context& ctx, uint32_t deviceID, const v1::Envelope& upstream,
                                            const wire::Key& key, int32_t status, const std::string& message,
                                            bool repeat) {
  ReplyNumbers numbers;
  {
    // Numbering and recording happen under one hold of the record, before the publication. If
    // Publish then fails, the retried message finds its frame in lastReplyFrame and the same
    // status and message go out under the next seq, with no second registration.
    auto st = metrics_.device(deviceID);
    if (repeat) ++st->DuplicateCount;
    numbers = numberReply(*st, repeat);
    st->lastReplyFrame = upstream.frame();
    st->lastReplyStatus = status;
    st->lastReplyMessage = message;
  }

  auto bytes = encodeRegisterResp(deviceID, numbers, upstream.frame(), status, message, key);
  // The numbers taken above are not given back, so the next reply continues after them.
  if (!bytes) return permanent(deviceID, bytes.error());

  if (core::Error err = publisher_.Publish(ctx, wire::DownstreamTopic(deviceID), *bytes)) {
    metrics_.transient.Add();
    setError(deviceID, err);
    return err;
  }
  metrics_.ackPublished.Add();
  metrics_.processed.Add();

  // A new handle, as the first was released before publishing. LastError is cleared even when the
  // status sent is a refusal, because it tracks failures to handle a message; LastStatus shows
  // what was answered.
  auto st = metrics_.device(deviceID);
  ++st->ProcessedCount;
  st->LastStatus = wire::StatusName(status);
  st->LastError.clear();
  return {};
}

// Marks a failure as final and counts it. The caller must hold no Metrics handle, and the message
// text is read before err is moved into the result.
core::Error Processor::permanent(uint32_t deviceID, core::Error err) {
  metrics_.invalid.Add();
  if (deviceID != 0) {
    auto st = metrics_.device(deviceID);
    ++st->CorruptCount;
    st->LastError = err.message();
  }
  return NewPermanentError(std::move(err));
}

void Processor::setError(uint32_t deviceID, const core::Error& err) {
  metrics_.device(deviceID)->LastError = err.message();
}

// The stripe's mutex covers only the lookup and is released before anyone waits on the returned
// lock. A long registration for device 5 therefore does not block device 69, which shares stripe
// 5. The reference stays valid because entries are never removed.
Processor::DeviceLock& Processor::deviceLock(uint32_t deviceID) {
  LockStripe& st = locks_[deviceID % kLockStripes];
  core::MutexLock lock(st.mu);
  auto& entry = st.byDevice[deviceID];
  if (!entry) entry = std::make_unique<DeviceLock>();
  return *entry;
}

// Turns exceptions into plain errors, without the fault marking or the transient count that
// Process adds.
core::Error Processor::PublishTestACK(const core::Context& ctx, uint32_t deviceID, uint32_t replyFrame, int32_t status,
                                      std::string_view message) {
  try {
    return publishTestACK(ctx, deviceID, replyFrame, status, message);
  } catch (const std::exception& e) {
    return core::Error::New(std::string("publish test reply: ") + e.what());
  } catch (...) {
    return core::Error::New("publish test reply: unknown failure");
  }
}

core::Error Processor::publishTestACK(const core::Context& ctx, uint32_t deviceID, uint32_t replyFrame, int32_t status,
                                      std::string_view message) {
  if (replyFrame == 0) return core::Error::New("reply_frame must start at 1");
  auto dev = cache_.Device(deviceID);
  if (!dev) return dev.error();
  auto key = wire::DecodeKey((*dev)->KeyHex());
  if (!key) return key.error();

  // The same lock as for live messages, so a test reply cannot take its number between the
  // numbering and the publication of a registration in progress.
  DeviceGuard guard(deviceLock(deviceID));
  if (core::Error err = guard.Lock(ctx)) return err;

  // The handle, and with it the record's lock, lasts only for this statement.
  const ReplyNumbers numbers = numberReply(*metrics_.device(deviceID), false);

  auto bytes = encodeRegisterResp(deviceID, numbers, replyFrame, status, message, *key);
  if (!bytes) return bytes.error();
  // On failure the new downstream frame stays used, and the next test reply opens the one after
  // it.
  if (core::Error err = publisher_.Publish(ctx, wire::DownstreamTopic(deviceID), *bytes)) return err;
  metrics_.ackPublished.Add();
  return {};
}

}  // namespace upstream

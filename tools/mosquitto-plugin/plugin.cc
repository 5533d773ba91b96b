// mosquitto 2.0 plug-in (interface version 5) that decides connections,
// publishes and subscribes through the server's broker hooks; see hooks.h and
// docs/mosquitto.md. Every callback runs on the broker's thread and answers
// within the configured hook time limit.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "mosquitto-plugin/hooks.h"
#include "mosquitto-plugin/presence.h"

namespace {

// One heap object holds the whole state of the loaded plug-in. Init hands its address to the
// broker as user data, each callback casts it back, and cleanup deletes it, so it must not move
// while callbacks are registered.
struct Plugin {
  mosquitto_plugin_id_t* id = nullptr;
  std::unique_ptr<mosqauth::Hooks> hooks;
  // The clients admitted, for the management API's client lookup.
  mosqauth::Presence presence;
  // Declared after presence on purpose: members are destroyed in reverse order, so the API's
  // thread is stopped and joined before the Presence it reads goes. Null when "api_listen" is
  // empty.
  std::unique_ptr<mosqauth::ClientAPI> api;
};

// Building a std::string or std::string_view from a null pointer is undefined, so an absent C
// string becomes empty text first.
const char* orEmpty(const char* s) { return s ? s : ""; }

// The text is passed as an argument to "%s" and not as the format, so a percent sign in a URL or
// an error message is printed as it stands.
void logLine(int level, const std::string& line) { mosquitto_log_printf(level, "tmx3 auth: %s", line.c_str()); }

// Turns the hook's decision into a broker result code. The broker is C code, so a standard
// exception is caught here and ends as a denial.
int basicAuth(int, void* eventData, void* userData) {
  auto* ev = static_cast<mosquitto_evt_basic_auth*>(eventData);
  auto* p = static_cast<Plugin*>(userData);
  try {
    const char* clientID = orEmpty(mosquitto_client_id(ev->client));
    switch (p->hooks->Authenticate(ev->client, orEmpty(ev->username), orEmpty(ev->password), clientID)) {
      case mosqauth::Decision::Allow:
        // Recorded on Allow only: a client that is deferred and then admitted by another source is
        // not known to the lookup, which answers 404 for it.
        p->presence.Connected(ev->client, clientID, orEmpty(ev->username),
                              orEmpty(mosquitto_client_address(ev->client)),
                              mosquitto_client_protocol_version(ev->client));
        return MOSQ_ERR_SUCCESS;
      case mosqauth::Decision::Defer: return MOSQ_ERR_PLUGIN_DEFER;
      case mosqauth::Decision::Deny: return MOSQ_ERR_AUTH;
    }
  } catch (const std::exception& e) {
    logLine(MOSQ_LOG_ERR, std::string("authentication failed, denying: ") + e.what());
  }
  // Reached after a caught exception, so an error while deciding refuses the connection.
  return MOSQ_ERR_AUTH;
}

// Message delivery is decided by Deliver without looking at the topic, while publishes and
// subscribes are built into a Check for Authorize. Exceptions end as a denial, as in basicAuth.
int aclCheck(int, void* eventData, void* userData) {
  auto* ev = static_cast<mosquitto_evt_acl_check*>(eventData);
  auto* p = static_cast<Plugin*>(userData);
  try {
    mosqauth::Decision d;
    if (ev->access == MOSQ_ACL_READ) {
      d = p->hooks->Deliver(ev->client);
    } else if (ev->access == MOSQ_ACL_WRITE || ev->access == MOSQ_ACL_SUBSCRIBE) {
      mosqauth::Check check;
      check.action = ev->access == MOSQ_ACL_WRITE ? mosqauth::Action::Publish : mosqauth::Action::Subscribe;
      check.topic = orEmpty(ev->topic);
      check.qos = ev->qos;
      // The retain flag belongs to a publish, so it stays false for a subscription whatever the
      // event holds.
      check.retain = ev->access == MOSQ_ACL_WRITE && ev->retain;
      d = p->hooks->Authorize(ev->client, orEmpty(mosquitto_client_username(ev->client)),
                              orEmpty(mosquitto_client_id(ev->client)), check);
    } else {
      // Checks this plug-in does not know are left to the broker's other sources.
      return MOSQ_ERR_PLUGIN_DEFER;
    }
    switch (d) {
      case mosqauth::Decision::Allow: return MOSQ_ERR_SUCCESS;
      case mosqauth::Decision::Defer: return MOSQ_ERR_PLUGIN_DEFER;
      case mosqauth::Decision::Deny: return MOSQ_ERR_ACL_DENIED;
    }
  } catch (const std::exception& e) {
    logLine(MOSQ_LOG_ERR, std::string("authorization failed, denying: ") + e.what());
  }
  return MOSQ_ERR_ACL_DENIED;
}

int disconnected(int, void* eventData, void* userData) {
  auto* ev = static_cast<mosquitto_evt_disconnect*>(eventData);
  auto* p = static_cast<Plugin*>(userData);
  // Connections are known by their address, which the broker may use again for a later client.
  // Dropping the kept ACL here keeps the next client at that address from inheriting it.
  p->hooks->Forget(ev->client);
  p->presence.Disconnected(ev->client);
  return MOSQ_ERR_SUCCESS;
}

}  // namespace

// The module is built with hidden symbols; only these three are seen by the broker.
#define PLUGIN_ENTRY __attribute__((visibility("default")))

extern "C" {

// Picks the interface both sides speak: an offer of {4, 5} gives 5, an offer of {3, 4} gives -1,
// which makes the broker refuse the module.
PLUGIN_ENTRY int mosquitto_plugin_version(int count, const int* versions) {
  for (int i = 0; i < count; ++i) {
    if (versions[i] == 5) return 5;
  }
  return -1;
}

// Everything is built under a unique_ptr that is released to the broker only after all steps have
// succeeded. An earlier return therefore destroys the Plugin, which also stops a client API
// already started.
PLUGIN_ENTRY int mosquitto_plugin_init(mosquitto_plugin_id_t* id, void** userData, mosquitto_opt* opts, int count) {
  try {
    std::vector<std::pair<std::string, std::string>> options;
    for (int i = 0; i < count; ++i) options.emplace_back(orEmpty(opts[i].key), orEmpty(opts[i].value));
    auto parsed = mosqauth::ParseOptions(options);
    if (!parsed) {
      logLine(MOSQ_LOG_ERR, parsed.error().message());
      return MOSQ_ERR_INVAL;
    }
    auto p = std::make_unique<Plugin>();
    p->id = id;
    // Composed before the options are moved into Hooks below, which may leave their strings empty.
    // It names the URL and the durations but not the token.
    std::string summary = "asking " + parsed->url + " (timeout " + core::FormatDuration(parsed->timeout) + ", cache " +
                          core::FormatDuration(parsed->cache) + ")";
    if (!parsed->apiListen.empty()) {
      // The API keeps a reference to p->presence; it stays valid after the release because the
      // Plugin itself remains at the same heap address.
      p->api = std::make_unique<mosqauth::ClientAPI>(p->presence, parsed->apiListen, parsed->apiKey, parsed->apiSecret);
      if (auto err = p->api->Start()) {
        logLine(MOSQ_LOG_ERR, "cannot start: " + err.message());
        return MOSQ_ERR_INVAL;
      }
      summary += "; client lookup on http://" + p->api->Address();
    }
    p->hooks = std::make_unique<mosqauth::Hooks>(std::move(*parsed),
                                                 [](const std::string& line) { logLine(MOSQ_LOG_WARNING, line); });
    if (mosquitto_callback_register(id, MOSQ_EVT_BASIC_AUTH, basicAuth, nullptr, p.get()) != MOSQ_ERR_SUCCESS ||
        mosquitto_callback_register(id, MOSQ_EVT_ACL_CHECK, aclCheck, nullptr, p.get()) != MOSQ_ERR_SUCCESS ||
        mosquitto_callback_register(id, MOSQ_EVT_DISCONNECT, disconnected, nullptr, p.get()) != MOSQ_ERR_SUCCESS) {
      logLine(MOSQ_LOG_ERR, "cannot register the plug-in's callbacks");
      // Registration stops at the first failure, so one or two callbacks may already be in place.
      // All three are unregistered, with results ignored, because they carry a pointer to the
      // Plugin that this return frees.
      mosquitto_callback_unregister(id, MOSQ_EVT_BASIC_AUTH, basicAuth, nullptr);
      mosquitto_callback_unregister(id, MOSQ_EVT_ACL_CHECK, aclCheck, nullptr);
      mosquitto_callback_unregister(id, MOSQ_EVT_DISCONNECT, disconnected, nullptr);
      return MOSQ_ERR_UNKNOWN;
    }
    logLine(MOSQ_LOG_INFO, summary);
    *userData = p.release();
    return MOSQ_ERR_SUCCESS;
  } catch (const std::exception& e) {
    logLine(MOSQ_LOG_ERR, std::string("cannot start: ") + e.what());
    return MOSQ_ERR_UNKNOWN;
  }
}

// Takes back the ownership that init released. The callbacks are unregistered first, and the
// Plugin is destroyed on return, when none of them can be called with it any more. Null user data
// means there is nothing to undo.
PLUGIN_ENTRY int mosquitto_plugin_cleanup(void* userData, mosquitto_opt*, int) {
  std::unique_ptr<Plugin> p(static_cast<Plugin*>(userData));
  if (!p) return MOSQ_ERR_SUCCESS;
  mosquitto_callback_unregister(p->id, MOSQ_EVT_BASIC_AUTH, basicAuth, nullptr);
  mosquitto_callback_unregister(p->id, MOSQ_EVT_ACL_CHECK, aclCheck, nullptr);
  mosquitto_callback_unregister(p->id, MOSQ_EVT_DISCONNECT, disconnected, nullptr);
  return MOSQ_ERR_SUCCESS;
}

}  // extern "C"

/*
 * Builds the body of the metrics scrape and serves it behind a token check. WriteScrape creates
 * one text writer and passes it through a chain of write functions, one per part of the service,
 * each reading a copy of that part's figures and adding its metric families. RouteCounts is the
 * one store of figures kept here: Count fills it as requests are answered and Entries reads it
 * back for the scrape. A figure that is unknown keeps its family but gets no sample, so a reader
 * sees a gap and not a false zero. RegisterScrape ties a body-building function to the route and
 * admits or refuses callers.
 */
#include "app/scrape.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "http/server/json_writer.h"
#include "ops/metrics/exposition.h"

#ifndef LOGICAL_VERSION
// Used when the build defines no version; the text ends up as the version label of the build info
// sample.
#define LOGICAL_VERSION "unknown"
#endif

namespace app {

// Reserves one row of 500 counters per pattern plus one for unmatched requests: 3 patterns give 4
// rows, 2000 counters. The name added below keeps names_ as long as the number of rows, which
// Count and Entries rely on.
RouteCounts::RouteCounts(const std::vector<std::string>& patterns)
    : names_(patterns), byStatus_((patterns.size() + 1) * kStatuses) {
  names_.emplace_back("unmatched");
}

void RouteCounts::Count(size_t route, int status) const {
  // A status outside 100..599 is dropped, because its index would land in a neighbouring route's
  // row or outside the block.
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) return;
  // Any index past the patterns, the no-route marker included, is clamped to the last row,
  // "unmatched".
  const size_t r = std::min(route, names_.size() - 1);
  // Route 2 with status 404 adds to counter 2 * 500 + 304 = 1304.
  byStatus_.Add(r * kStatuses + static_cast<size_t>(status - kFirstStatus));
}

// Reads the counters one by one while requests may still be counted, so the result is not a
// picture of a single instant.
std::vector<RouteCounts::Entry> RouteCounts::Entries() const {
  std::vector<Entry> out;
  for (size_t r = 0; r < names_.size(); ++r) {
    for (int i = 0; i < kStatuses; ++i) {
      // Zero counters are skipped, which keeps the scrape to the pairs that occurred instead of
      // 500 lines per route.
      if (uint64_t n = byStatus_.Load(r * kStatuses + static_cast<size_t>(i)); n != 0)
        out.push_back({names_[r], kFirstStatus + i, n});
    }
  }
  return out;
}

namespace {

// Subtracts while still in whole nanoseconds: present-day Unix times in nanoseconds need more than
// the 53 bits a double holds exactly. A t later than now gives a negative result.
double secondsSince(const core::Time& t, const core::Time& now) {
  return static_cast<double>(now.UnixNano() - t.UnixNano()) / 1e9;
}

// The virtual and resident sizes in bytes, from /proc/self/statm; -1 when
// unreadable.
struct Memory {
  int64_t virtualBytes = -1;
  int64_t residentBytes = -1;
};
Memory memory() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  // Both fields must parse; otherwise the defaults of -1 are returned and writeProcess leaves the
  // samples out.
  if (!(in >> size >> resident)) return {};
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  // The kernel reports these two fields in pages, so 2560 pages of 4096 bytes become 10485760
  // bytes.
  return {size * page, resident * page};
}

// User and system CPU time of every thread so far, in seconds; -1 when unknown.
double cpuSeconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return -1;
  // Joins the two parts of a timeval: 2 s and 500000 µs become 2.5.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The soft limit of open descriptors; -1 when unknown or unlimited.
int64_t maxDescriptors() {
  rlimit r{};
  // No limit is reported as -1 too, since it has no number to show; the caller then omits the
  // sample.
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(r.rlim_cur);
}

// Open descriptors, from /proc/self/fd (without the one reading it); -1 when unreadable.
int64_t openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d)) {
    // Skips the "." and ".." entries; the others are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // The directory was itself open during the listing and so was counted. With 0, 1 and 2 open,
  // four entries are seen and 3 is returned.
  return n - 1;
}

// The result is a label value, so changing a text starts a new time series and breaks queries on
// the old one. Failed is written as "error", as is a value outside the enum.
const char* outcomeName(slot::Outcome o) {
  switch (o) {
    case slot::Outcome::OK: return "ok";
    case slot::Outcome::Refused: return "refused";
    case slot::Outcome::Failed: return "error";
  }
  return "error";
}

const char* callName(slot::Call c) {
  switch (c) {
    case slot::Call::Snapshot: return "snapshot";
    case slot::Call::Versions: return "versions";
    case slot::Call::Register: return "register";
  }
  return "";
}

const char* resultName(hooks::HookResult r) {
  switch (r) {
    case hooks::HookResult::Allow: return "allow";
    case hooks::HookResult::Deny: return "deny";
    case hooks::HookResult::Ignore: return "ignore";
    case hooks::HookResult::Unauthorized: return "unauthorized";
    case hooks::HookResult::BadRequest: return "bad_request";
  }
  return "";
}

// Writes a family with a single unlabelled sample. The family goes first because the text format
// expects its type and help ahead of its samples.
void counter(metrics::TextWriter& w, const char* name, const char* help, uint64_t v) {
  w.Family(name, "counter", help);
  w.Sample(name, {}, v);
}

void gauge(metrics::TextWriter& w, const char* name, const char* help, double v) {
  w.Family(name, "gauge", help);
  w.Sample(name, {}, v);
}

void writeRuntime(metrics::TextWriter& w, const upstream::Metrics& m) {
  // One snapshot feeds all the samples below, instead of a fresh read for each.
  const upstream::MetricsSnapshot s = m.Snapshot();
  counter(w, "tmx3_logical_kafka_received_total", "Calls of the upstream processor, one per attempt.", s.KafkaReceived);
  counter(w, "tmx3_logical_processed_total", "Replies to upstream frames published, repeated ones included.",
          s.Processed);
  counter(w, "tmx3_logical_ack_published_total", "Replies published, the console's test replies included.",
          s.ACKPublished);
  counter(w, "tmx3_logical_api_published_total", "Frames published through the external API.", s.APIPublished);
  counter(w, "tmx3_logical_invalid_total", "Upstream frames rejected for good.", s.Invalid);
  counter(w, "tmx3_logical_transient_errors_total", "Upstream attempts that failed transiently.", s.Transient);
  counter(w, "tmx3_logical_register_ok_total", "Registrations the slot service accepted.", s.RegisterOK);
  counter(w, "tmx3_logical_register_error_total", "Registrations the slot service refused for good.", s.RegisterError);
  gauge(w, "tmx3_logical_device_states", "Devices with frame state kept since start.", static_cast<double>(s.Devices));
}

void writeCache(metrics::TextWriter& w, const iotauth::Cache& cache, const core::Time& now) {
  const iotauth::Status st = cache.Status();
  gauge(w, "tmx3_logical_cache_devices", "Devices in the authentication cache, disabled ones included.",
        static_cast<double>(st.Count));
  gauge(w, "tmx3_logical_cache_loaded", "1 once the authentication cache has been loaded.",
        st.LoadedAt.IsZero() ? 0 : 1);
  w.Family("tmx3_logical_cache_age_seconds", "gauge",
           "Seconds since the authentication cache last took a snapshot of the slot service.");
  // Before the first load there is no age to give; a 0 would look like a cache that has just been
  // refreshed.
  if (!st.LoadedAt.IsZero()) w.Sample("tmx3_logical_cache_age_seconds", {}, secondsSince(st.LoadedAt, now));
}

void writeKafka(metrics::TextWriter& w, const kafka::KafkaConsumer* kafka, const core::Time& now) {
  // A disabled consumer is replaced by default records, so its families still appear and
  // dashboards find them. Status and figures are two separate reads and may differ by what
  // happened in between.
  const kafka::KafkaStatus st = kafka != nullptr ? kafka->Status() : kafka::KafkaStatus{};
  const kafka::KafkaFigures f = kafka != nullptr ? kafka->Figures() : kafka::KafkaFigures{};
  gauge(w, "tmx3_logical_kafka_connected", "1 while Kafka was last found reachable; 0 also when Kafka is disabled.",
        st.Connected ? 1 : 0);
  w.Family("tmx3_logical_kafka_last_success_age_seconds", "gauge",
           "Seconds since the last fetched record, commit or passed reachability check.");
  if (!f.LastSuccessAt.IsZero()) {
    w.Sample("tmx3_logical_kafka_last_success_age_seconds", {}, secondsSince(f.LastSuccessAt, now));
  }
  w.Family(
      "tmx3_logical_kafka_records_total", "counter",
      "Kafka records handled, by outcome: ok, permanent (a bad packet, committed), transient_retry (tried again).");
  w.Sample("tmx3_logical_kafka_records_total", {{"outcome", "ok"}}, f.RecordsOK);
  w.Sample("tmx3_logical_kafka_records_total", {{"outcome", "permanent"}}, f.RecordsPermanent);
  w.Sample("tmx3_logical_kafka_records_total", {{"outcome", "transient_retry"}}, f.RecordsTransientRetry);
  counter(w, "tmx3_logical_kafka_commits_total", "Record offsets committed.", f.Commits);
  counter(w, "tmx3_logical_kafka_commit_failures_total",
          "Commits refused or unanswered; the records they were to cover are handled again.", f.CommitFailures);
  w.Family("tmx3_logical_record_latency_seconds", "histogram",
           "Time from a record's Kafka timestamp to its reply published, for every record answered.");
  w.Histogram("tmx3_logical_record_latency_seconds", {}, f.RecordLatency);
  w.Family("tmx3_logical_kafka_consumer_lag", "gauge",
           "Records of a partition read by this instance not yet committed: high watermark minus committed offset.");
  // One sample per partition listed in the figures; with none listed the family stands without
  // samples.
  for (const auto& p : f.Lag) {
    const std::string partition = std::to_string(p.Partition);
    w.Sample("tmx3_logical_kafka_consumer_lag", {{"partition", partition}}, p.Lag);
  }
}

void writeMQTT(metrics::TextWriter& w, const mqttpub::MQTTPublisher* mqtt, const core::Time& now) {
  const mqttpub::MQTTStatus st = mqtt != nullptr ? mqtt->Status() : mqttpub::MQTTStatus{};
  gauge(w, "tmx3_logical_mqtt_connected", "1 while the MQTT connection is open; 0 also when MQTT is disabled.",
        st.Connected ? 1 : 0);
  w.Family("tmx3_logical_mqtt_last_success_age_seconds", "gauge",
           "Seconds since the last successful MQTT connection or publication.");
  // The later of the two times counts: connected at 12:00:00 and last published at 12:05:00, a
  // scrape at 12:05:30 gives 30 seconds. If neither has happened the sample is left out.
  core::Time last = mqtt != nullptr ? std::max(st.ConnectedAt, mqtt->LastPublishedAt()) : core::Time();
  if (!last.IsZero()) w.Sample("tmx3_logical_mqtt_last_success_age_seconds", {}, secondsSince(last, now));
}

void writeSlot(metrics::TextWriter& w, const slot::Client& client) {
  const slot::CallFigures f = client.Figures();
  w.Family("tmx3_logical_slot_requests_total", "counter",
           "Slot service exchanges by call and outcome: ok, refused (4xx), error (network, time limit, 5xx).");
  // Writes each pair of call and outcome, zeros included, so a series exists before its first
  // event. The indices are cast to the enums, so the enum values must number the rows and columns
  // of counts from 0.
  for (size_t c = 0; c < slot::kCalls; ++c) {
    for (size_t o = 0; o < slot::kOutcomes; ++o) {
      w.Sample(
          "tmx3_logical_slot_requests_total",
          {{"call", callName(static_cast<slot::Call>(c))}, {"outcome", outcomeName(static_cast<slot::Outcome>(o))}},
          f.counts[c][o]);
    }
  }
  w.Family("tmx3_logical_slot_request_duration_seconds", "histogram", "Duration of slot service exchanges.");
  for (size_t c = 0; c < slot::kCalls; ++c) {
    w.Histogram("tmx3_logical_slot_request_duration_seconds", {{"call", callName(static_cast<slot::Call>(c))}},
                f.latency[c]);
  }
}

void writeHooks(metrics::TextWriter& w, const hooks::EMQXAuth& hooks) {
  const hooks::HookFigures f = hooks.Figures();
  // Indexed by h in both loops, so the order must match the rows of the hook figures, and another
  // hook needs its name added here.
  const char* names[] = {"authn", "authz"};
  w.Family("tmx3_logical_hook_requests_total", "counter",
           "Broker hook calls by hook and result: allow, deny, ignore, unauthorized (wrong token), bad_request.");
  for (size_t h = 0; h < hooks::kHooks; ++h) {
    for (size_t r = 0; r < hooks::kHookResults; ++r) {
      w.Sample("tmx3_logical_hook_requests_total",
               {{"hook", names[h]}, {"result", resultName(static_cast<hooks::HookResult>(r))}}, f.counts[h][r]);
    }
  }
  w.Family("tmx3_logical_hook_duration_seconds", "histogram", "Time the broker hooks take to answer.");
  for (size_t h = 0; h < hooks::kHooks; ++h) {
    w.Histogram("tmx3_logical_hook_duration_seconds", {{"hook", names[h]}}, f.latency[h]);
  }
}

void writeAPI(metrics::TextWriter& w, const api::ExternalAPI& api) {
  counter(w, "tmx3_logical_api_idempotency_refused_total",
          "External API publications refused with 503 because the idempotency table held its most live keys.",
          api.IdempotencyRefused());
}

void writeHTTP(metrics::TextWriter& w, const RouteCounts& routes) {
  w.Family("tmx3_logical_http_requests_total", "counter",
           "HTTP requests answered by a route, by the route's method and path pattern and the status code.");
  // The loop keeps the returned vector alive to its end, which the views into e.route below depend
  // on.
  for (const auto& e : routes.Entries()) {
    const std::string code = std::to_string(e.status);
    // "GET /healthz" is method GET, route /healthz; "unmatched" has no method.
    const std::string_view pattern = e.route;
    // Splits at the first blank: in "GET /healthz" it is at 3, so the method is characters 0 to 2
    // and the route starts at 4.
    const size_t blank = pattern.find(' ');
    if (blank == std::string_view::npos) {
      w.Sample("tmx3_logical_http_requests_total", {{"route", pattern}, {"code", code}}, e.count);
    } else {
      w.Sample("tmx3_logical_http_requests_total",
               {{"method", pattern.substr(0, blank)}, {"route", pattern.substr(blank + 1)}, {"code", code}}, e.count);
    }
  }
}

// The process, twice: under the server's own names, and under the standard
// names of Prometheus clients (process_*), which dashboards know.
void writeProcess(metrics::TextWriter& w, const core::Time& startedAt) {
  // Memory and descriptors are read once, so both sets of names show the same value within a
  // scrape.
  const Memory mem = memory();
  const int64_t fds = openDescriptors();
  const double started = static_cast<double>(startedAt.UnixNano()) / 1e9;
  w.Family("tmx3_logical_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  if (mem.residentBytes >= 0) w.Sample("tmx3_logical_process_resident_memory_bytes", {}, mem.residentBytes);
  w.Family("tmx3_logical_process_open_fds", "gauge", "Open file descriptors of the process.");
  if (fds >= 0) w.Sample("tmx3_logical_process_open_fds", {}, fds);
  gauge(w, "tmx3_logical_process_start_time_seconds", "When the service started, in seconds since the Unix epoch.",
        started);

  w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  if (double cpu = cpuSeconds(); cpu >= 0) w.Sample("process_cpu_seconds_total", {}, cpu);
  w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  if (fds >= 0) w.Sample("process_open_fds", {}, fds);
  w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  if (int64_t max = maxDescriptors(); max >= 0) w.Sample("process_max_fds", {}, max);
  w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  if (mem.virtualBytes >= 0) w.Sample("process_virtual_memory_bytes", {}, mem.virtualBytes);
  w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  if (mem.residentBytes >= 0) w.Sample("process_resident_memory_bytes", {}, mem.residentBytes);
  gauge(w, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", started);

  w.Family("tmx3_logical_build_info", "gauge", "Always 1; the labels name the build.");
  // The value carries nothing; build details sit in labels so that queries can join them to other
  // series.
  w.Sample("tmx3_logical_build_info", {{"version", LOGICAL_VERSION}, {"compiler", __VERSION__}}, uint64_t{1});
}

}  // namespace

std::string WriteScrape(const ScrapeSources& s) {
  metrics::TextWriter w;
  // Taken once, so the ages in one scrape are measured against the same instant.
  const core::Time now = core::Time::Now();
  if (s.metrics != nullptr) writeRuntime(w, *s.metrics);
  if (s.cache != nullptr) writeCache(w, *s.cache, now);
  // Kafka and MQTT are called even when null and then report 0 for connected; the other parts
  // leave out their families when absent.
  writeKafka(w, s.kafka, now);
  writeMQTT(w, s.mqtt, now);
  if (s.slot != nullptr) writeSlot(w, *s.slot);
  if (s.hooks != nullptr) writeHooks(w, *s.hooks);
  if (s.api != nullptr) writeAPI(w, *s.api);
  if (s.routes != nullptr) writeHTTP(w, *s.routes);
  writeProcess(w, s.startedAt);
  return w.Take();
}

core::Error RegisterScrape(httpserver::Router& router, std::function<std::string()> scrape, ScrapeGuard guard) {
  // Copies the guard, but only its pointers: the token sets must outlive the registered route.
  auto admitted = [guard](const httpserver::Request& req) {
    const std::string_view token = httpserver::PresentedToken(req);
    const bool api = guard.api != nullptr && guard.api->Accepts(token);
    const bool own = guard.metrics != nullptr && guard.metrics->Accepts(token);
    // Both token sets have been asked by now, so a match in the first does not cut the check
    // short.
    if (api | own) return true;
    // Reached without an accepted token. An open guard lets the caller in, even with a wrong
    // token, only while no metrics token is configured; once one is, the caller is refused.
    return guard.open && (guard.metrics == nullptr || !guard.metrics->Configured());
  };
  const std::string_view refusal = guard.api != nullptr ? "invalid API token" : "invalid metrics token";
  httpserver::RouteOptions opts;
  // The same check decides whether a request body is read, so a refused caller cannot make the
  // server take one in.
  opts.readBody = admitted;
  return router.Handle(
      "GET /metrics",
      [admitted, refusal, scrape = std::move(scrape)](const httpserver::Request& req, httpserver::Response& res) {
        // Checked again here because the option above governs only the body; a refused request
        // returns before the scrape is built.
        if (!admitted(req)) return httpserver::WriteError(res, 401, refusal);
        res.SetHeader("Content-Type", metrics::kContentType);
        // Keeps caches from storing a scrape and answering later ones with old figures.
        res.SetHeader("Cache-Control", "no-store");
        res.SetStatus(200);
        res.Body() = scrape();
      },
      std::move(opts));
}

}  // namespace app

// The cost of one registration at the slot service when 1, 3 and 15 callers
// register at once (as the Kafka readers do), through the shared slot client,
// beside a bare libcurl loop in which each caller keeps its own kept-alive
// easy handle, against the same fake slot service in the same run. Prints
// the mean time per call of each, their ratio, and the TCP connections the
// fake accepted during each row.
//
//   slot_bench [calls per row=6000]
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "slot/client.h"
#include "slot/codec.h"
#include "support/fake_slot_service.h"
#include "support/slot_registration.h"

using Clock = std::chrono::steady_clock;

namespace {

slot::RegisterInput input(int i) {
  return testsupport::SlotRegistrationOf(0x00100000u + static_cast<uint32_t>(i % 1000), static_cast<uint32_t>(i));
}

struct Row {
  double meanUS = 0;
  int connections = 0;
  int failures = 0;
};

// `total` calls spread over `callers` threads, each thread set up once by
// `makeCaller`; the mean wall time per call as each caller sees it.
Row run(testsupport::FakeSlotService& fake, int callers, int total,
        const std::function<std::function<bool(int)>()>& makeCaller) {
  int before = fake.ConnectionCount();
  std::atomic<int> failures{0};
  std::atomic<int64_t> busyNS{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < callers; ++t) {
    pool.emplace_back([&, t] {
      auto call = makeCaller();
      auto start = Clock::now();
      int n = 0;
      for (int i = t; i < total; i += callers, ++n) {
        if (!call(i)) ++failures;
      }
      busyNS += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    });
  }
  for (auto& th : pool) th.join();
  Row r;
  r.meanUS = static_cast<double>(busyNS.load()) / 1000.0 / total;
  r.connections = fake.ConnectionCount() - before;
  r.failures = failures;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 6000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Everything holding libcurl handles ends before the global cleanup.
  {
    testsupport::FakeSlotService fake;
    const std::string url = fake.BaseURL() + "/api/slot/v1/iot/register";
    slot::Client client(fake.BaseURL(), "slot-token");

    auto viaClient = [&] {
      return std::function<bool(int)>([&](int i) { return client.Register(core::Context(), input(i)).ok(); });
    };
    // The same request by hand: one easy handle per caller, kept alive.
    auto bare = [&] {
      struct Handle {
        CURL* h = curl_easy_init();
        curl_slist* headers = nullptr;
        ~Handle() {
          curl_slist_free_all(headers);
          curl_easy_cleanup(h);
        }
      };
      auto handle = std::make_shared<Handle>();
      handle->headers = curl_slist_append(handle->headers, "Authorization: Bearer slot-token");
      handle->headers = curl_slist_append(handle->headers, "Content-Type: application/json");
      handle->headers = curl_slist_append(handle->headers, "Accept:");
      handle->headers = curl_slist_append(handle->headers, "Expect:");
      curl_easy_setopt(handle->h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(handle->h, CURLOPT_HTTPHEADER, handle->headers);
      curl_easy_setopt(handle->h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(
          handle->h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
      return std::function<bool(int)>([handle](int i) {
        std::string body = slot::EncodeRegisterInput(input(i));
        curl_easy_setopt(handle->h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle->h, CURLOPT_POSTFIELDS, body.data());
        long status = 0;
        bool ok = curl_easy_perform(handle->h) == CURLE_OK;
        curl_easy_getinfo(handle->h, CURLINFO_RESPONSE_CODE, &status);
        return ok && status == 200;
      });
    };

    run(fake, 1, 300, viaClient);  // warm-up
    run(fake, 1, 300, bare);
    std::printf("%d registrations per row against the fake slot service on loopback\n", total);
    std::printf("%-8s %14s %14s %8s %12s %12s\n", "callers", "client us/call", "bare us/call", "ratio", "client conns",
                "bare conns");
    for (int callers : {1, 3, 15}) {
      // Alternated twice; the better of each.
      Row c{1e18}, b{1e18};
      for (int round = 0; round < 2; ++round) {
        Row rc = run(fake, callers, total, viaClient);
        Row rb = run(fake, callers, total, bare);
        if (rc.meanUS < c.meanUS) c = rc;
        if (rb.meanUS < b.meanUS) b = rb;
        if (rc.failures + rb.failures > 0) std::fprintf(stderr, "%d calls failed\n", rc.failures + rb.failures);
      }
      std::printf("%-8d %14.1f %14.1f %8.2f %12d %12d\n", callers, c.meanUS, b.meanUS, c.meanUS / b.meanUS,
                  c.connections, b.connections);
      std::fflush(stdout);
    }
    fake.Stop();
  }
  curl_global_cleanup();
  return 0;
}

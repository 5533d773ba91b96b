/*
 * Reads the system clock as nanoseconds since the Unix epoch and writes such counts as UTC text,
 * splitting each into seconds rounded down and a fraction counted forward from them.
 */
#include "core/timetext.h"

#include <ctime>

namespace core {

Time Time::Now() {
  auto now = std::chrono::system_clock::now();
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

Time Time::FromUnixNano(int64_t ns) {
  Time t;
  t.set_ = true;
  t.ns_ = ns;
  return t;
}

int64_t Time::Unix() const {
  int64_t s = ns_ / 1000000000;
  // Division truncates toward zero, so -1 ns first gives 0 and is moved to -1; its fraction is
  // then 999999999.
  if (ns_ % 1000000000 < 0) --s;
  return s;
}

std::string FormatRFC3339(Time t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  int64_t secs = t.Unix();
  auto frac = static_cast<int64_t>(t.UnixNano() - secs * 1000000000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[10];
    // Padding to nine digits keeps the place value: 5000000 ns gives 005000000, trimmed to 005.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace core

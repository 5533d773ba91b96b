// How the benchmarks print a figure against its baseline.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

// value ÷ baseline to two places, or "-" when either side has no figure
// (a negative value means the run brought none).
inline std::string Ratio(double value, double baseline) {
  if (value < 0 || baseline <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", value / baseline);
  return buf;
}

}  // namespace testsupport

// The Prometheus text exposition format (version 0.0.4): families written one
// after the other, each with its HELP and TYPE lines before its samples.
//
//   metrics::TextWriter w;
//   w.Family("tmx3_logical_processed_total", "counter", "Replies published.");
//   w.Sample("tmx3_logical_processed_total", {}, 42);
//   std::string body = w.Take();
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ops/metrics/instruments.h"

namespace metrics {

// "text/plain; version=0.0.4; charset=utf-8"
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// One label: name and value (any text; escaped when written).
using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::vector<Label>;

class TextWriter {
 public:
  // "# HELP" and "# TYPE" of a family; type is counter, gauge or histogram.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  // The _bucket (with "le"), _sum and _count samples of a histogram family.
  void Histogram(std::string_view family, const Labels& labels, const HistogramSnapshot& h);

  std::string Take() { return std::move(out_); }

 private:
  void head(std::string_view name, const Labels& labels, std::string_view extraName = {},
            std::string_view extraValue = {});
  std::string out_;
};

// A sample value as the format writes it: integers without a fraction,
// "+Inf", "-Inf" and "NaN" by name.
std::string FormatValue(double v);

}  // namespace metrics

/*
 * Builds a Prometheus text page in one string that every writing call appends to. The caller keeps
 * the order: a family's header first, then its samples. Sample lines start in head, which writes
 * the name, the labels and the separating space; the calling method then adds the value and the
 * line feed. Help text and label values are escaped, while names go out as given.
 */
#include "ops/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace metrics {
namespace {

// HELP text escapes backslash and line feed; label values also the quote.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same number; plain decimals for
  // the usual magnitudes (bucket bounds read "0.0005", not "5e-04").
  char buf[512];
  const double a = std::fabs(v);
  // Zero needs its own test: it lies below 1e-4 and would otherwise print as "0e+00". 1e21 is the
  // first power of ten written as "1e+21".
  const auto format = a == 0 || (a >= 1e-4 && a < 1e21) ? std::chars_format::fixed : std::chars_format::scientific;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void TextWriter::head(std::string_view name, const Labels& labels, std::string_view extraName,
                      std::string_view extraValue) {
  out_ += name;
  if (!labels.empty() || !extraName.empty()) {
    out_ += '{';
    bool first = true;
    auto one = [&](std::string_view k, std::string_view v) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      appendEscaped(out_, v, true);
      out_ += '"';
    };
    for (const auto& [k, v] : labels) one(k, v);
    // The extra label goes last, after the caller's own, as in x_bucket{a="b",le="0.0005"}.
    if (!extraName.empty()) one(extraName, extraValue);
    out_ += '}';
  }
  out_ += ' ';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  head(name, labels);
  out_ += FormatValue(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, int64_t value) {
  head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::Histogram(std::string_view family, const Labels& labels, const HistogramSnapshot& h) {
  const std::string bucket = std::string(family) + "_bucket";
  for (size_t i = 0; i < h.cumulative.size(); ++i) {
    // There is one more count than bounds: with 14 bounds, indexes 0 to 13 print a bound and index
    // 14 prints "+Inf". The snapshot's counts are already cumulative, so they are not added up
    // here.
    const std::string le = i < kLatencyBounds.size() ? FormatValue(kLatencyBounds[i]) : "+Inf";
    head(bucket, labels, "le", le);
    out_ += std::to_string(h.cumulative[i]);
    out_ += '\n';
  }
  Sample(std::string(family) + "_sum", labels, h.sum);
  // The count is a uint64_t and so takes the integer overload, which prints every digit exactly.
  Sample(std::string(family) + "_count", labels, h.count);
}

}  // namespace metrics

// The process log: one line per event on standard error,
//   2026/12/18 10:24:04 INFO message key=value key="quoted value"
// Local date and time, the level word, the message, then attributes; values
// are quoted when they are empty or hold blanks, '=', '"' or non-printable
// characters. Each line is written with one write call.
//
// With the JSON format (LOG_FORMAT=json) each line is one JSON object instead:
//   {"time":"2026-12-18T10:24:04.512Z","level":"INFO","msg":"message","key":"value"}
// the time in UTC (RFC 3339), then the level word, the message and every
// attribute as a text member, in order.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"

namespace core {

enum class LogLevel { Info, Warn, Error };
enum class LogFormat { Text, JSON };

// "text" or "json", trimmed, in any letter case; empty is "text". Anything
// else fails with "unsupported LOG_FORMAT %q".
Result<LogFormat> ParseLogFormat(std::string_view text);
// The format of every line from now on; text until set.
void SetLogFormat(LogFormat format);

class LogAttr {
 public:
  LogAttr(std::string_view key, std::string_view v) : key_(key), value_(v) {}
  LogAttr(std::string_view key, const std::string& v) : key_(key), value_(v) {}
  LogAttr(std::string_view key, const char* v) : key_(key), value_(v) {}
  LogAttr(std::string_view key, const Error& e) : key_(key), value_(e.message()) {}
  template <std::integral T>
  LogAttr(std::string_view key, T v) : key_(key), value_(std::to_string(v)) {}
  template <class Rep, class Period>
  LogAttr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key), value_(FormatDuration(std::chrono::duration_cast<Duration>(d))) {}

  std::string_view key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  std::string_view key_;
  std::string value_;
};

void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {});
inline void LogInfo(std::string_view m, std::initializer_list<LogAttr> a = {}) { Log(LogLevel::Info, m, a); }
inline void LogWarn(std::string_view m, std::initializer_list<LogAttr> a = {}) { Log(LogLevel::Warn, m, a); }
inline void LogError(std::string_view m, std::initializer_list<LogAttr> a = {}) { Log(LogLevel::Error, m, a); }

// The text line as it would be written, without the time stamp and line break.
std::string FormatLogEntry(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs);

// Redirects whole lines (with their line break) somewhere else; an empty
// function restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace core

/*
 * Formats log events and hands each on as one whole line. Log builds the line first, as text
 * through textStamp and FormatLogEntry or as JSON through jsonLine, and only then takes the sink's
 * lock, so threads do not wait for each other's formatting and their lines do not mix. The format
 * and the sink are process-wide state that may change while other threads log.
 */
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "core/json.h"
#include "core/mutex.h"
#include "core/text.h"
#include "core/timetext.h"

namespace core {

namespace {

// Where log lines go: standard error unless a sink is set.
struct Sink {
  Mutex mu;
  std::function<void(std::string_view)> fn GUARDED_BY(mu);
};

// Built on the first call, so code that logs during static initialisation finds it ready.
Sink& sink() {
  static Sink s;
  return s;
}

std::atomic<LogFormat> format{LogFormat::Text};

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // A decoded length of 1 marks an invalid byte; a genuine U+FFFD is longer and is judged by
    // IsPrint.
    if ((r == 0xFFFD && len == 1) || !IsPrint(r)) return true;
    i += len;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    out += Quote(v);
  } else {
    out += v;
  }
}

const char* levelWord(LogLevel l) {
  switch (l) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// Local date and time, "2026/12/18 10:24:04 ".
std::string textStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[96];
  // tm_year counts from 1900 and tm_mon from 0: 126 and 11 stand for 2026 and December.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return stamp;
}

// One JSON object and its line break. An attribute named like one of the
// three fixed members is written as "attr.<name>", so it never replaces them.
std::string jsonLine(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  json::Value line = json::Value::object();
  line["time"] = FormatRFC3339(Time::Now());
  line["level"] = levelWord(level);
  line["msg"] = std::string(message);
  for (const auto& a : attrs) {
    std::string key(a.key());
    if (key == "time" || key == "level" || key == "msg") key.insert(0, "attr.");
    // A repeated key overwrites the earlier value and keeps its place in the line.
    line[key] = a.value();
  }
  return json::Encode(line);
}

}  // namespace

Result<LogFormat> ParseLogFormat(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || EqualFoldASCII(t, "text")) return LogFormat::Text;
  if (EqualFoldASCII(t, "json")) return LogFormat::JSON;
  return Fail(Error::New("unsupported LOG_FORMAT " + Quote(text)));
}

void SetLogFormat(LogFormat f) { format.store(f, std::memory_order_relaxed); }

std::string FormatLogEntry(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.reserve(64 + message.size());
  line += levelWord(level);
  line += ' ';
  line += message;
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key();
    line += '=';
    appendValue(line, a.value());
  }
  return line;
}

void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  std::string line;
  if (format.load(std::memory_order_relaxed) == LogFormat::JSON) {
    line = jsonLine(level, message, attrs);  // ends in its line break
  } else {
    line = textStamp();
    line += FormatLogEntry(level, message, attrs);
    line += '\n';
  }

  Sink& out = sink();
  MutexLock lock(out.mu);
  if (out.fn) {
    // Runs with the lock held, so a sink must not log or call SetLogSink: the mutex is not
    // recursive.
    out.fn(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on from p; an error drops the rest.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogSink(std::function<void(std::string_view)> s) {
  Sink& out = sink();
  MutexLock lock(out.mu);
  // With the lock held no thread is inside the old function, so what it refers to may go once this
  // returns.
  out.fn = std::move(s);
}

}  // namespace core

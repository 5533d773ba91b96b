#include "core/log.h"

#include <unistd.h>

#include <ctime>

#include "core/mutex.h"
#include "core/text.h"

namespace core {

namespace {

// Where log lines go: standard error unless a sink is set.
struct Sink {
  Mutex mu;
  std::function<void(std::string_view)> fn GUARDED_BY(mu);
};

Sink& sink() {
  static Sink s;
  return s;
}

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

}  // namespace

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
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += FormatLogEntry(level, message, attrs);
  line += '\n';

  Sink& out = sink();
  MutexLock lock(out.mu);
  if (out.fn) {
    out.fn(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogSink(std::function<void(std::string_view)> s) {
  Sink& out = sink();
  MutexLock lock(out.mu);
  out.fn = std::move(s);
}

}  // namespace core

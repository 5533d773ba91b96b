// The JSON form of the process log: one object per line with the UTC time,
// the level, the message and every attribute as text; the text form stays
// the default.
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/scope.h"

namespace {

using namespace std::chrono_literals;

// Runs log with the process-wide sink and format swapped and returns what was written, one element
// per sink call. The callback must log before it returns, since the sink is gone afterwards.
std::vector<std::string> captured(core::LogFormat format, const std::function<void()>& log) {
  std::vector<std::string> lines;
  core::SetLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
  core::SetLogFormat(format);
  // Declared after lines, so it is destroyed first: the sink that refers to lines is detached
  // before the vector can go away, and later tests get the text format back.
  core::ScopeExit restore([] {
    core::SetLogFormat(core::LogFormat::Text);
    core::SetLogSink(nullptr);
  });
  log();
  return lines;
}

TEST(LogJSON, OneObjectPerLineWithTimeLevelMessageAndAttributes) {
  auto lines = captured(core::LogFormat::JSON, [] {
    // The error value holds quotes and a newline to test escaping, and the attribute msg clashes
    // with the entry's own msg member.
    core::LogError("Kafka message processing will retry",
                   {{"consumer", 3}, {"retry_in", 2s}, {"error", "slot: \"503\"\n<html>"}, {"msg", "an attribute"}});
    core::LogInfo("TMX3 Logical HTTP listening");
  });
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line, whatever the values hold
  }
  auto first = core::json::DecodeFirst(lines[0], lines[0].size());
  ASSERT_TRUE(first.has_value()) << lines[0];
  const core::json::Value& v = *first;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The clashing attribute is renamed attr.msg, so the message keeps its name. Attributes follow
  // the three fixed members in the order given.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "consumer", "retry_in", "error", "attr.msg"}));
  EXPECT_TRUE(
      std::regex_match(v["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << v["time"];
  EXPECT_EQ(v["level"], "ERROR");
  EXPECT_EQ(v["msg"], "Kafka message processing will retry");
  EXPECT_EQ(v["consumer"], "3");
  EXPECT_EQ(v["retry_in"], "2s");
  EXPECT_EQ(v["error"], "slot: \"503\"\n<html>");
  EXPECT_EQ(v["attr.msg"], "an attribute");
  // Without attributes the object closes right after msg.
  EXPECT_NE(lines[1].find(R"("level":"INFO","msg":"TMX3 Logical HTTP listening"})"), std::string::npos) << lines[1];
}

TEST(LogJSON, TextStaysTheDefaultFormat) {
  auto lines = captured(core::LogFormat::Text, [] { core::LogWarn("accept failed", {{"error", "too many"}}); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN accept failed error="too many"\n)")))
      << lines[0];
}

TEST(LogJSON, ParseLogFormat) {
  // Comparing with the bare enum also fails if parsing returns an error. An unset, empty setting
  // gives text; case and surrounding white space don't matter.
  EXPECT_EQ(core::ParseLogFormat(""), core::LogFormat::Text);
  EXPECT_EQ(core::ParseLogFormat("text"), core::LogFormat::Text);
  EXPECT_EQ(core::ParseLogFormat(" Json\n"), core::LogFormat::JSON);
  auto bad = core::ParseLogFormat("logfmt");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unsupported LOG_FORMAT \"logfmt\"");
}

}  // namespace

// The broker accounts of the tests, benchmarks and trials that run the
// server against mosquitto: the server's own, and an observer's that
// subscribes to every downstream topic.
#pragma once

namespace testsupport {

inline constexpr char kServerUser[] = "logical-server";
inline constexpr char kServerPassword[] = "server-password-0123456789abcdefghij";
inline constexpr char kObserverUser[] = "observer";
inline constexpr char kObserverPassword[] = "observer-password";

}  // namespace testsupport

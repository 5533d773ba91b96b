// Every program of the system answers --help and --version on standard output
// with exit status 0, and ends bad usage with one line on standard error and
// exit status 2 before it binds or creates anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;  // -1: still running at the deadline (then killed)
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a child that ended before it made its
// output files shows no output and no error here.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `path args...` in `cwd` with only `env`, for at most 20 seconds.
Outcome run(const std::string& path, const std::vector<std::string>& args, const fs::path& cwd,
            const std::vector<std::string>& env) {
  // The output files lie beside the working directory, not in it, so that callers can check that
  // the program left it empty. A cwd of /tmp/x gives /tmp/x.out and /tmp/x.err.
  fs::path out = cwd.parent_path() / (cwd.filename().string() + ".out");
  fs::path err = cwd.parent_path() / (cwd.filename().string() + ".err");
  pid_t pid = fork();
  if (pid == 0) {
    // From here on relative paths resolve against cwd, so path and cwd should be absolute. _exit
    // ends the child without running the exit handlers or flushing the stdio buffers it copied
    // from the test process. 126 and 127 differ from every status the tests expect.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Runs of one test share these two files. Truncating them keeps the output of an earlier run
    // out of this one.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    // execve takes pointers to non-const char and a list ended by a null pointer, hence the casts
    // and the last push_back. The strings belong to the caller and live until the exec replaces
    // the process.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  Outcome r;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int st = 0;
  // With WNOHANG, waitpid returns 0 as long as the child runs. Once it returns the pid, the child
  // is reaped and st holds its raw status.
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // SIGKILL cannot be caught, so the blocking wait that follows ends soon and leaves no
      // zombie. The -1 then marks the timeout for the check after the loop.
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      st = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Only a normal exit sets the status. A child ended by a signal keeps -1, like one that ran into
  // the deadline.
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = readAll(out);
  r.err = readAll(err);
  return r;
}

// The name is compared with what the program prints about itself in its usage and version texts,
// so it must match that spelling exactly.
struct Program {
  const char* name;
  const char* path;
};

const Program kPrograms[] = {
    {"logical", LOGICAL_BINARY},      {"tmx3-bridge", BRIDGE_BINARY},       {"tmx3-device", DEVICE_BINARY},
    {"tmx3-slotdev", SLOTDEV_BINARY}, {"tmx3-mockkafka", MOCKKAFKA_BINARY},
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate
    // directories. Leftovers under the same name are removed next, since the tests require an
    // empty directory.
    dir_ = fs::temp_directory_path() / ("cmdline-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Were a program to start its service, it would listen here and keep its
    // files in the working directory.
    env_ = {"HTTP_ADDR=127.0.0.1:" + std::to_string(testsupport::FreePort()), "PATH=/usr/bin:/bin"};
  }
  // The two output files lie outside dir_ and need their own removal. remove does not throw for a
  // file that does not exist, so a test that ran nothing also ends cleanly.
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove(dir_.string() + ".out");
    fs::remove(dir_.string() + ".err");
  }

  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
  for (const auto& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Outcome help = run(p.path, {"--help"}, dir_, env_);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find(std::string("Usage: ") + p.name), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    Outcome version = run(p.path, {"--version"}, dir_, env_);
    EXPECT_EQ(version.status, 0) << version.err;
    // The whole output must match: the name, one space, the version and one newline.
    EXPECT_EQ(version.out, std::string(p.name) + " " + PROJECT_VERSION + "\n");
    EXPECT_EQ(version.err, "");
    // The directory is shared by the whole loop, so it is checked after each program, while the
    // trace still names the one that left something behind.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

TEST_F(CommandLine, BadUsageEndsWithOneLineAndStatusTwo) {
  // No ids.json exists in the working directory, so these rows also show that the bad option is
  // reported rather than the file. The row with two --repeat options has a good value first, and
  // the later bad one must still be found.
  struct Case {
    const char* path;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {LOGICAL_BINARY, {"--bogus"}, "logical: The following argument was not expected: --bogus"},
      {LOGICAL_BINARY, {"rb_data"}, "logical: The following argument was not expected: rb_data"},
      {BRIDGE_BINARY, {"--config", "x"}, "tmx3-bridge: The following arguments were not expected:"},
      {DEVICE_BINARY, {"--identities", "ids.json", "--devices", "0"}, "tmx3-device: bad value for --devices: 0"},
      {DEVICE_BINARY, {"--devices", "3"}, "tmx3-device: --identities is required"},
      {DEVICE_BINARY,
       {"--identities", "ids.json", "--repeat", "1", "--repeat", "x"},
       "tmx3-device: bad value for --repeat: x"},
      {DEVICE_BINARY, {"--identities"}, "tmx3-device: --identities: 1 required FILE missing"},
      {SLOTDEV_BINARY, {"--listen", "127.0.0.1:0"}, "tmx3-slotdev: --identities is required"},
      {SLOTDEV_BINARY, {"--identities", "ids.json", "--generate", "0"}, "tmx3-slotdev: --generate: Value 0 not in"},
      {MOCKKAFKA_BINARY, {"--partitions", "1001"}, "tmx3-mockkafka: --partitions: Value 1001 not in range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.args[0]);
    Outcome r = run(c.path, c.args, dir_, env_);
    EXPECT_EQ(r.status, 2) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test: the text in
    // says may stop before the end of the message.
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    // Exactly one newline means that the line is terminated and that no usage text follows it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The message is built only when the directory is not empty, so the iterator then has a first
    // entry to show.
    EXPECT_TRUE(fs::is_empty(dir_)) << "created " << fs::directory_iterator(dir_)->path();
  }
}

// The development slot service reads its token as the server reads a secret
// (trimmed, from the _FILE companion when that is set): a blank token, or a
// token file it cannot read, ends it with status 1 before it creates
// anything.
TEST_F(CommandLine, SlotServiceReadsItsTokenAsTheServerReadsSecrets) {
  // This path lies beside dir_ and is not created by the test, so opening it fails while dir_
  // stays empty.
  const std::string missing = (dir_.parent_path() / (dir_.filename().string() + "-no-token")).string();
  // A token of blanks and a tab is trimmed to nothing and gives the same message as no token. In
  // the last row both variables are set, and the unreadable file must end the program instead of
  // falling back to the plain token.
  struct Case {
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {{}, "SLOT_IOT_SERVICE_TOKEN is required"},
      {{"SLOT_IOT_SERVICE_TOKEN= \t "}, "SLOT_IOT_SERVICE_TOKEN is required"},
      {{"SLOT_IOT_SERVICE_TOKEN=tok", "SLOT_IOT_SERVICE_TOKEN_FILE=" + missing},
       "SLOT_IOT_SERVICE_TOKEN_FILE: open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // Each case extends a fresh copy, so a token set for one case does not reach the next.
    std::vector<std::string> env = env_;
    env.insert(env.end(), c.env.begin(), c.env.end());
    // The arguments are valid here, so the program gets past its usage check, and the expected
    // status is 1 instead of 2.
    Outcome r = run(SLOTDEV_BINARY, {"--identities", "ids.json", "--listen", "127.0.0.1:0"}, dir_, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir_)) << "created " << fs::directory_iterator(dir_)->path();
  }
}

}  // namespace

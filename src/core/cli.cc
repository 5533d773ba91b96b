/*
 * Wraps a CLI11 parser so that main gets an exit status instead of an exception. The constructor
 * sets flags and defaults; Parse turns exceptions into output and a status, sending bad arguments
 * through Usage.
 */
#include "core/cli.h"

#include <cstdio>

#include "core/version.h"

namespace core {

namespace {

std::string programName(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "program";
  std::string_view path = argv[0];
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace

// name_ is declared before app_, so it is already built when app_'s initializer reads it.
CommandLine::CommandLine(int argc, char** argv, std::string description)
    : argc_(argc), argv_(argv), name_(programName(argc, argv)), app_(std::move(description), name_) {
  app_.set_help_flag("-h,--help", "print this help and exit");
  app_.set_version_flag("--version", name_ + " " + kVersion, "print the program's name and version and exit");
  app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app_.get_formatter()->column_width(34);
}

std::optional<int> CommandLine::Parse() {
  // CLI11 derives the help and version exceptions from ParseError, so their handlers must come
  // first; otherwise both would be reported as bad usage with status 2.
  try {
    app_.parse(argc_, argv_);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app_.help().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    std::fflush(stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }
  return std::nullopt;
}

int CommandLine::Usage(std::string_view why) const {
  std::fprintf(stderr, "%s: %.*s (see %s --help)\n", name_.c_str(), static_cast<int>(why.size()), why.data(),
               name_.c_str());
  std::fflush(stderr);
  return 2;
}

}  // namespace core

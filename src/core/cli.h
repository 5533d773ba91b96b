// The command line of the system's programs: every one answers --help (usage
// on standard output) and --version (name and version on standard output)
// with exit status 0, and ends bad usage with one line on standard error and
// exit status 2, before it opens, binds or creates anything.
//
//   core::CommandLine cli(argc, argv, "tmx3-slotdev: a development slot service");
//   cli.App().add_option("--listen", listen, "address to listen on")->type_name("ADDR");
//   if (auto status = cli.Parse()) return *status;
//   if (listen.empty()) return cli.Usage("--listen must not be empty");
//
// Options are CLI11's: "--name value" and "--name=value" both work; an option
// given twice takes its last value unless it says otherwise.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace core {

class CommandLine {
 public:
  // `description` opens the help text; the program's name is the last part
  // of argv[0], so an installed copy under another name calls itself by it.
  CommandLine(int argc, char** argv, std::string description);

  CLI::App& App() { return app_; }
  const std::string& Name() const { return name_; }

  // Parses the arguments. Returns the exit status when the process is to end
  // now: 0 after --help or --version, 2 after bad usage; nothing otherwise.
  std::optional<int> Parse();

  // Reports bad usage found after parsing (values checked together) as one
  // line on standard error and returns 2, the exit status for it.
  int Usage(std::string_view why) const;

 private:
  int argc_;
  char** argv_;
  std::string name_;
  CLI::App app_;
};

}  // namespace core

// The configuration readers: LoadFrom over an environment built from the
// input, one NAME=value per line. A *_FILE variable's value becomes the
// content of a file that the variable then names, or, when it starts with
// "!", a path that does not exist.
#include "config/config.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "fuzz_world.h"

namespace {

using namespace fuzzing;
namespace fs = std::filesystem;

const fs::path& secretDir() {
  static fs::path* dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "logical-fuzz-config-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(secretDir(), ec);
    });
    return new fs::path(tmpl);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  secretDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string, std::less<>> env;
  Input in(data, size);
  int files = 0;
  while (!in.Empty()) {
    const std::string_view line = in.Until('\n');
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(line.substr(0, eq)), value(line.substr(eq + 1));
    if (name.ends_with("_FILE") && !value.empty()) {
      if (value[0] == '!') {
        value = (secretDir() / "missing" / "secret").string();
      } else {
        const fs::path file = secretDir() / ("s" + std::to_string(files++));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << value;
        value = file.string();
      }
    }
    env.emplace(std::move(name), std::move(value));
  }

  auto cfg = config::LoadFrom([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  if (cfg) Require(cfg->validate().ok(), "a loaded configuration is valid");
  return 0;
}

// The configuration loader, from the bytes of a YAML file. Lines at the start of the input that
// begin with '@' are environment overrides ("@LISTEN_HTTP_PORT=9090"), set for this run only.
// Whatever error comes back is fine; a crash, a sanitizer report or a hang is a finding.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_loader.h"

namespace {

// A file in memory that the loader opens by its /proc path; truncated and rewritten per input.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("config.yaml", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void Write(std::string_view text) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    if (pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
  }
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  while (!text.empty() && text.front() == '@') {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(1, eol == std::string_view::npos ? eol : eol - 1);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(line.substr(0, eq));
    if (name.find('\0') != std::string::npos) continue;
    const std::string value(line.substr(eq + 1));
    if (setenv(name.c_str(), value.c_str(), 1) == 0) names.push_back(std::move(name));
  }
  file.Write(text);

  md::config::Config config;
  if (md::config::ParseCommonConfig(file.Path(), config).ok()) {
    (void)config.IsDevEnv();
    (void)config.ValidateServicesGRPC({"api_video_service", "user_service"});
  }
  for (const auto& name : names) unsetenv(name.c_str());
  return 0;
}

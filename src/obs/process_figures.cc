/*
 * Reads figures about the process and the machine from /proc and turns the kernel's text into
 * numbers. ReadProcFile fetches the text for the parsers, while OpenFds walks a directory instead.
 * Nothing is cached, so two calls may see different moments. Apart from ReadProcessStat, which
 * returns nullopt, the functions answer an unreadable source with an empty or zero value.
 */
#include "obs/process_figures.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace md::obs {

std::string ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> CommandLine() {
  const std::string raw = ReadProcFile("/proc/self/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends with a NUL, so "a\0b\0" gives "a" and "b", and the loop ends as start
  // reaches the size. Empty arguments are kept; a last one without a NUL is taken to the end.
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::int64_t StatusValue(std::string_view status, std::string_view name) {
  const std::string key = std::string(name) + ":";
  const auto pos = status.find(key);
  if (pos == std::string::npos || (pos > 0 && status[pos - 1] != '\n')) return 0;
  std::istringstream line(
      std::string(status.substr(pos + key.size(), status.find('\n', pos) - pos)));
  std::int64_t value = 0;
  std::string unit;
  // Blanks and tabs before the number are skipped. "100 kB" gives 102400, while a line such as
  // Threads leaves the unit empty and yields the plain count.
  line >> value >> unit;
  return unit == "kB" ? value * 1024 : value;
}

std::optional<ProcessStat> ReadProcessStat() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string stat = ReadProcFile("/proc/self/stat");
  // The fields after the command name (which may hold blanks) start after the last ')'.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || ticks <= 0) return std::nullopt;
  std::istringstream in(stat.substr(paren + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // Field N of proc(5) is at index N - 3; a missing one reads as 0.
  const auto field = [&](std::size_t n) -> double {
    // The list begins with field 3, the state, so user time, field 14, is at index 11.
    const std::size_t i = n - 3;
    return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0;
  };
  const auto per_tick = static_cast<double>(ticks);
  ProcessStat s;
  s.user_cpu_seconds = field(14) / per_tick;
  s.system_cpu_seconds = field(15) / per_tick;
  s.cpu_seconds = (field(14) + field(15)) / per_tick;
  s.start_seconds_after_boot = field(22) / per_tick;
  s.virtual_memory_bytes = field(23);
  s.resident_memory_bytes = field(24) * static_cast<double>(page);
  return s;
}

std::int64_t BootTime() {
  std::istringstream in(ReadProcFile("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    // The prefix is 6 characters long, so the number begins at offset 6.
    if (line.rfind("btime ", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

int OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace md::obs

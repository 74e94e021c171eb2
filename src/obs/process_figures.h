#pragma once
// Figures of this process read from /proc at the moment of the call, for the metrics scrape and
// the profiling listener. Each call reads the kernel's files afresh; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace md::obs {

// The whole of a /proc file ("" when it cannot be read).
std::string ReadProcFile(const char* path);

// The arguments of this process's command line.
std::vector<std::string> CommandLine();

// The value of a "Name:   123 kB" line of /proc/self/status text, in bytes (a plain count for
// lines without "kB"); 0 when the line is missing.
std::int64_t StatusValue(std::string_view status, std::string_view name);

// Figures of /proc/self/stat, converted with the clock tick and the page size.
struct ProcessStat {
  double user_cpu_seconds = 0;
  double system_cpu_seconds = 0;
  // User and system time added up in clock ticks, then converted.
  double cpu_seconds = 0;
  double start_seconds_after_boot = 0;
  double virtual_memory_bytes = 0;
  double resident_memory_bytes = 0;
};
// Nothing when the file cannot be read or parsed.
std::optional<ProcessStat> ReadProcessStat();

// When the machine booted, in seconds since the epoch ("btime" of /proc/stat); 0 when unknown.
std::int64_t BootTime();

// How many file descriptors this process has open.
int OpenFds();

}  // namespace md::obs

/*
 * Checks the process figures in two ways: the status parser gets a fixed text with known answers,
 * while the live readers run on the test process, where only bounds and relations between values
 * can be tested.
 */
#include "obs/process_figures.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace md::obs {
namespace {

TEST(ProcessFiguresTest, StatusValues) {
  constexpr std::string_view kStatus =
      "Name:\tunit_obs\nVmPeak:\t  20 kB\nVmRSS:\t    7 kB\nThreads:\t3\nVmHWM:\t 9 kB";
  struct Case {
    std::string_view name;
    std::int64_t value;
  };
  for (const Case& c : {
           // Values marked kB come back in bytes: 20 kB gives 20 * 1024 = 20480.
           Case{"VmPeak", 20 * 1024}, Case{"VmRSS", 7 * 1024},
           Case{"Threads", 3},       // a count, not a size
           Case{"VmHWM", 9 * 1024},  // the last line, without a line end
           Case{"VmSize", 0},        // missing
           Case{"RSS", 0},           // only the end of a name
       }) {
    EXPECT_EQ(StatusValue(kStatus, c.name), c.value) << c.name;
  }
}

TEST(ProcessFiguresTest, FiguresOfThisProcess) {
  const auto stat = ReadProcessStat();
  ASSERT_TRUE(stat.has_value());
  EXPECT_GT(stat->resident_memory_bytes, 0);
  // Resident memory is the part of the address space that is in RAM, so it cannot be the larger
  // figure.
  EXPECT_GE(stat->virtual_memory_bytes, stat->resident_memory_bytes);
  EXPECT_GT(stat->start_seconds_after_boot, 0);
  EXPECT_GE(stat->user_cpu_seconds, 0);
  EXPECT_GE(stat->system_cpu_seconds, 0);
  EXPECT_NEAR(stat->cpu_seconds, stat->user_cpu_seconds + stat->system_cpu_seconds, 1e-9);

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t boot = BootTime();
  EXPECT_GT(boot, 946684800);  // 2000-01-01
  // now is cut to whole seconds, so a process started late in the current second could appear to
  // lie ahead of it; the extra second allows for that.
  EXPECT_LE(static_cast<double>(boot) + stat->start_seconds_after_boot,
            static_cast<double>(now) + 1);

  // The descriptor count follows this process's own opens and closes.
  const int before = OpenFds();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Compared with an earlier count, because the number of descriptors inherited from the test's
  // parent is unknown.
  EXPECT_EQ(OpenFds(), before + 1);
  ::close(fd);
  EXPECT_EQ(OpenFds(), before);

  const std::vector<std::string> args = CommandLine();
  ASSERT_FALSE(args.empty());
  EXPECT_THAT(args.front(), ::testing::EndsWith("unit_obs"));
  // A file that cannot be opened gives an empty text, not an error.
  EXPECT_EQ(ReadProcFile("/proc/self/no-such-file"), "");
}

}  // namespace
}  // namespace md::obs

#include "base/cpu_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace base {
namespace {

// The count follows the calling thread's CPU affinity, not the number of CPUs in the machine.
TEST(UsableCpuCount, IsTheCallersAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  EXPECT_EQ(UsableCpuCount(), cpus.size());
  for (std::size_t take : {std::size_t{1}, std::size_t{2}}) {
    if (take > cpus.size()) break;
    SCOPED_TRACE(take);
    std::size_t counted = 0;
    std::thread pinned([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < take; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) counted = UsableCpuCount();
    });
    pinned.join();
    EXPECT_EQ(counted, take);
  }
}

}  // namespace
}  // namespace base

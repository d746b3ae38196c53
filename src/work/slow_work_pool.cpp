/*
 * Builds the idle-priority pool on the first call; later calls return it.
 */
#include "work/slow_work_pool.hpp"

namespace work {

WorkerPool& SlowWorkPool() {
  static WorkerPool& pool = *new WorkerPool(0, WorkerPool::Priority::kIdle);
  return pool;
}

}  // namespace work

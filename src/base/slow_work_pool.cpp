/*
 * Hands out one pool, built once even if first calls race.
 */
#include "base/slow_work_pool.hpp"

namespace base {

WorkerPool& SlowWorkPool() {
  static WorkerPool& pool = *new WorkerPool(0, WorkerPool::Priority::kIdle);
  return pool;
}

}  // namespace base

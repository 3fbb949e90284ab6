// Tasks on threads: run_tasks shares independent pieces of one compiled
// call out among OpenMP threads. The tasks never touch R (no R API, no
// allocation through R, no interrupt check, no random draw); an error of a
// task is carried out to the calling thread and raised there.
//
// Without OpenMP, with one thread, or in a forked child (support/fork.h),
// the tasks run in order on the calling thread.
#ifndef OSMIR_SUPPORT_TASKS_H
#define OSMIR_SUPPORT_TASKS_H

#include "support/fork.h"

#include <exception>

// The most threads one call uses, whatever it is asked for: the runtime
// keeps state and a stack for every thread of a team, so that a count of
// a hundred thousand or more exhausts memory or the stack, while past a
// handful of threads training gains nothing (bench/threads.md). The R
// layer warns when it is asked for more than the machine's cores.
const int max_task_threads = 64;

// The threads a call asked for `threads` uses: at least 1, at most
// max_task_threads, and 1 in a forked child, where the runtime's pool is
// unusable.
inline int usable_threads(int threads) {
  if (threads <= 1 || osmir_forked_child()) return 1;
  return threads < max_task_threads ? threads : max_task_threads;
}

// The thread sanitizer does not see the synchronisation inside the OpenMP
// runtime (its start and end of a region, its critical sections), so in a
// build under it these points are declared to it by hand.
#ifdef __SANITIZE_THREAD__
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define OSMIR_SYNC_RELEASE(point) __tsan_release(&(point))
#define OSMIR_SYNC_ACQUIRE(point) __tsan_acquire(&(point))
#else
#define OSMIR_SYNC_RELEASE(point) static_cast<void>(point)
#define OSMIR_SYNC_ACQUIRE(point) static_cast<void>(point)
#endif

// Runs body(0) .. body(tasks - 1) on up to usable_threads(threads) threads
// (the callers share out only work worth a team). The tasks
// must not touch R or anything another task writes. An error ends the call
// after every task has run, as the error of the lowest task that failed:
// the one a run on one thread meets first.
//
// The team is always that strong, also for fewer tasks (the threads
// left over have none): the OpenMP runtime ends the threads of its pool
// that a smaller team leaves out and starts new ones for the next larger
// team, which costs hundreds of microseconds a region where one with a
// team of the same size costs a few.
template <class Body>
void run_tasks(int threads, int tasks, Body body) {
#ifdef _OPENMP
  const int team = usable_threads(threads);
  if (team > 1 && tasks > 1) {
    int failed = tasks;
    std::exception_ptr error;
    char region_start = 0, region_end = 0, error_lock = 0;
    OSMIR_SYNC_RELEASE(region_start);
#pragma omp parallel for num_threads(team) schedule(static)
    for (int task = 0; task < tasks; task++) {
      OSMIR_SYNC_ACQUIRE(region_start);
      try {
        body(task);
      } catch (...) {
#pragma omp critical(osmir_task_error)
        {
          OSMIR_SYNC_ACQUIRE(error_lock);
          if (task < failed) {
            failed = task;
            error = std::current_exception();
          }
          OSMIR_SYNC_RELEASE(error_lock);
        }
      }
      OSMIR_SYNC_RELEASE(region_end);
    }
    OSMIR_SYNC_ACQUIRE(region_end);
    if (error) std::rethrow_exception(error);
    return;
  }
#else
  static_cast<void>(threads);
#endif
  for (int task = 0; task < tasks; task++) body(task);
}

#endif

// Forked children: a pthread_atfork handler that runs in the child.
#include "support/fork.h"

#include <atomic>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

// Written in the child before it runs anything else, read on any thread.
std::atomic<bool> forked{false};
std::atomic<bool> watching{false};

#ifndef _WIN32
void mark_child() { forked.store(true, std::memory_order_relaxed); }
#endif

}  // namespace

void osmir_watch_forks() {
#ifndef _WIN32
  if (watching.exchange(true)) return;
  // glibc removes the handler with the library that registered it, should
  // that be unloaded. Should registering fail, the process is marked as if
  // it were a child: one thread is always safe.
  if (pthread_atfork(nullptr, nullptr, mark_child) != 0)
    forked.store(true, std::memory_order_relaxed);
#endif
}

bool osmir_forked_child() { return forked.load(std::memory_order_relaxed); }

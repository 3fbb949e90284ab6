// Forked children. A child made by fork() has only the thread that forked,
// while the OpenMP runtime it inherits still counts the threads of its
// parent's pool: the child's first parallel region waits for them forever.
// A handler registered once at load marks the child, and every thread count
// is one there (support/tasks.h).
#ifndef OSMIR_SUPPORT_FORK_H
#define OSMIR_SUPPORT_FORK_H

// Registers the handler; later calls do nothing. Where there is no fork()
// it does nothing at all.
void osmir_watch_forks();

// True in a process forked from one that had registered the handler, and
// in every process forked from that one.
bool osmir_forked_child();

#endif

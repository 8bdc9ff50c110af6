// One life cycle for the program's worker threads (keyer, DSP, network).
//
// The state word holds a generation number and the life-cycle state together
// (WORKER_NONE -> LAUNCHED -> RUNNING -> STOPPING -> TERMINATED -> NONE), and
// every change a thread makes is a compare-and-swap that names both. A thread
// therefore acts only within its own generation: the stop request cannot be
// overwritten by a thread that starts late, and a thread the stopper gave up
// on (abandoned: the generation moved on) changes nothing any more; it leaves
// at its next WorkerThread_MayRun check and must touch nothing shared after
// that check fails.
//
// Threads: Start and Stop on one controlling thread (the user-interface
// thread), never at the same time; MayRun on the worker itself; State from
// any thread. The record is static storage of its owner; a zero-filled record
// is a stopped worker.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

enum {
    WORKER_NONE = 0,        // no thread
    WORKER_LAUNCHED = 1,    // created, not yet in its loop
    WORKER_RUNNING = 2,     // in its loop
    WORKER_STOPPING = 3,    // asked to end
    WORKER_TERMINATED = -1, // its last act done
};

#define WORKER_LAUNCH_SLOTS 4      // starts whose thread has not yet picked up its record
#define WORKER_STOP_POLL_MS 10     // the stopper looks every 10 ms ...
#define WORKER_STOP_POLLS 20       // ... for at most 200 ms, then abandons the thread
#define WORKER_NAME_SIZE 16        // thread names show in top -H (15 characters)

struct WorkerThread;
// The thread's work: loop while WorkerThread_MayRun(w, generation). It is
// called even when the thread was stopped (or given up on) before it began,
// with MayRun 0 from the start, so that it can release what its run owns.
typedef void (*WorkerBody)(WorkerThread *w, uint32_t generation, void *arg);

struct WorkerLaunch {
    WorkerThread *worker;
    WorkerBody body;
    void *arg;
    uint32_t generation;
    std::atomic<int> pending; // written by the starter, cleared by the thread once it took a copy
};

struct WorkerThread {
    std::atomic<uint64_t> word; // generation << 32 | (uint32_t)state
    pthread_t thread;           // controlling thread only
    int created;                // controlling thread only: a thread handle is held
    WorkerLaunch launch[WORKER_LAUNCH_SLOTS];
};

// Controlling thread. Stops a thread that ran to its end (joins it), then
// creates a new one named name (at most 15 characters shown) with the given
// stack size (raised under the sanitizers). Returns 1, or 0 when a thread
// still runs (call Stop first) or pthread_create failed.
int WorkerThread_Start(WorkerThread *w, const char *name, size_t stack_bytes, WorkerBody body, void *arg);

// Controlling thread. Asks the thread to end and waits up to 200 ms for it.
// Returns 1 when no thread is left (it ended and was joined, or none ran);
// 0 when it did not answer and was abandoned: its generation is no longer
// current, so it ends by itself without touching the state word, but its
// owner must not take away anything it may still be using in its current pass.
int WorkerThread_Stop(WorkerThread *w);

// Worker thread: 1 while its generation is current and the state is RUNNING.
int WorkerThread_MayRun(const WorkerThread *w, uint32_t generation);

// Any thread: the state (WORKER_*) and the current generation.
int WorkerThread_State(const WorkerThread *w);
uint32_t WorkerThread_Generation(const WorkerThread *w);
// Controlling thread: 1 while a thread of this record may run or has not been
// joined (the state is not WORKER_NONE).
int WorkerThread_Busy(const WorkerThread *w);

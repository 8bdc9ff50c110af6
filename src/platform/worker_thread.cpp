// Worker-thread life cycle; see worker_thread.h.
#include "platform/worker_thread.h"

#include <cstdio>
#include <ctime>

// The sanitizers need far more stack than the threads themselves do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WORKER_MIN_STACK (1024 * 1024)
#else
#define WORKER_MIN_STACK (64 * 1024)
#endif

static uint64_t Pack(uint32_t generation, int state)
{
    return ((uint64_t)generation << 32) | (uint32_t)state;
}

static uint32_t GenerationOf(uint64_t word) { return (uint32_t)(word >> 32); }
static int StateOf(uint64_t word) { return (int)(int32_t)(uint32_t)word; }

int WorkerThread_State(const WorkerThread *w) { return StateOf(w->word.load(std::memory_order_acquire)); }

uint32_t WorkerThread_Generation(const WorkerThread *w)
{
    return GenerationOf(w->word.load(std::memory_order_acquire));
}

int WorkerThread_MayRun(const WorkerThread *w, uint32_t generation)
{
    return w->word.load(std::memory_order_acquire) == Pack(generation, WORKER_RUNNING);
}

int WorkerThread_Busy(const WorkerThread *w) { return w->created || WorkerThread_State(w) != WORKER_NONE; }

static void *Trampoline(void *arg)
{
    WorkerLaunch *launch = static_cast<WorkerLaunch *>(arg);
    WorkerThread *w = launch->worker;
    const WorkerBody body = launch->body;
    void *const body_arg = launch->arg;
    const uint32_t generation = launch->generation;
    launch->pending.store(0, std::memory_order_release); // the record may be reused from here on

    // A stop that came before this thread got going wins: MayRun is then 0
    // from the start, and the body only releases what belongs to its run.
    uint64_t expected = Pack(generation, WORKER_LAUNCHED);
    w->word.compare_exchange_strong(expected, Pack(generation, WORKER_RUNNING), std::memory_order_acq_rel);
    body(w, generation, body_arg);

    // The last act, within the own generation only: an abandoned thread's
    // compare fails and the successor's state stays as it is.
    uint64_t cur = w->word.load(std::memory_order_acquire);
    while (GenerationOf(cur) == generation && StateOf(cur) != WORKER_TERMINATED && StateOf(cur) != WORKER_NONE) {
        if (w->word.compare_exchange_weak(cur, Pack(generation, WORKER_TERMINATED), std::memory_order_acq_rel))
            break;
    }
    return nullptr;
}

int WorkerThread_Start(WorkerThread *w, const char *name, size_t stack_bytes, WorkerBody body, void *arg)
{
    if (w->created) {
        if (WorkerThread_State(w) != WORKER_TERMINATED)
            return 0; // still running: the caller stops it first
        pthread_join(w->thread, nullptr);
        w->created = 0;
    }
    // A launch record is reused only once its thread has taken its copy; one
    // whose thread has not even begun yet (abandoned before it ran) is skipped.
    uint32_t generation = WorkerThread_Generation(w);
    WorkerLaunch *launch = nullptr;
    for (int i = 0; i < WORKER_LAUNCH_SLOTS && !launch; ++i) {
        ++generation;
        WorkerLaunch *l = &w->launch[generation % WORKER_LAUNCH_SLOTS];
        if (!l->pending.load(std::memory_order_acquire))
            launch = l;
    }
    if (!launch)
        return 0;
    launch->worker = w;
    launch->body = body;
    launch->arg = arg;
    launch->generation = generation;
    launch->pending.store(1, std::memory_order_release);
    w->word.store(Pack(generation, WORKER_LAUNCHED), std::memory_order_release);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes < WORKER_MIN_STACK ? WORKER_MIN_STACK : stack_bytes);
    int rc = pthread_create(&w->thread, &attr, Trampoline, launch);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        launch->pending.store(0, std::memory_order_release);
        w->word.store(Pack(generation, WORKER_NONE), std::memory_order_release);
        return 0;
    }
    if (name) {
        char short_name[WORKER_NAME_SIZE];
        snprintf(short_name, sizeof short_name, "%s", name);
        pthread_setname_np(w->thread, short_name); // names show in top -H and the CPU benchmark
    }
    w->created = 1;
    return 1;
}

int WorkerThread_Stop(WorkerThread *w)
{
    uint64_t cur = w->word.load(std::memory_order_acquire);
    for (;;) {
        const int st = StateOf(cur);
        if (st != WORKER_LAUNCHED && st != WORKER_RUNNING)
            break;
        if (w->word.compare_exchange_weak(cur, Pack(GenerationOf(cur), WORKER_STOPPING), std::memory_order_acq_rel))
            break;
    }
    int ended = 1;
    if (w->created) {
        for (int i = 0; WorkerThread_State(w) != WORKER_TERMINATED; ++i) {
            if (i == WORKER_STOP_POLLS) {
                ended = 0;
                break;
            }
            struct timespec ts = {0, WORKER_STOP_POLL_MS * 1000000L};
            nanosleep(&ts, nullptr);
        }
        if (ended)
            pthread_join(w->thread, nullptr);
        else
            pthread_detach(w->thread);
        w->created = 0;
    }
    // The next generation: whatever the old thread still tries to change fails.
    const uint32_t generation = WorkerThread_Generation(w);
    w->word.store(Pack(generation + 1, WORKER_NONE), std::memory_order_release);
    return ended;
}

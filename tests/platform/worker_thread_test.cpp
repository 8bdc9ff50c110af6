// The worker-thread life cycle: a stop that comes before the thread got going,
// quick Start/Stop/Start sequences, and a thread that is given up on.
#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Probe {
    std::atomic<int> looping{0};   // bodies inside their loop right now
    std::atomic<int> most{0};      // the most ever seen at once
    std::atomic<int> entered{0};   // bodies that found MayRun true
    std::atomic<int> stuck{0};     // while set, a body ignores MayRun (it "hangs")
    std::atomic<int> finished{0};  // bodies that returned
};

void Body(WorkerThread *w, uint32_t generation, void *arg)
{
    Probe *p = static_cast<Probe *>(arg);
    if (WorkerThread_MayRun(w, generation)) {
        p->entered.fetch_add(1);
        int now = p->looping.fetch_add(1) + 1;
        int most = p->most.load();
        while (now > most && !p->most.compare_exchange_weak(most, now)) {
        }
        while (WorkerThread_MayRun(w, generation) || p->stuck.load())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        p->looping.fetch_sub(1);
    }
    p->finished.fetch_add(1);
}

TEST(WorkerThread, StartStopStartNeverRunsTwoLoops)
{
    static WorkerThread w;
    Probe p;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(WorkerThread_Start(&w, "dv-test", 0, Body, &p), 1);
        EXPECT_EQ(WorkerThread_Stop(&w), 1);
        ASSERT_EQ(WorkerThread_Start(&w, "dv-test", 0, Body, &p), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        EXPECT_EQ(WorkerThread_Stop(&w), 1);
        EXPECT_EQ(p.looping.load(), 0) << "run " << i;
        EXPECT_EQ(WorkerThread_State(&w), WORKER_NONE);
    }
    EXPECT_EQ(p.most.load(), 1);
    EXPECT_EQ(p.finished.load(), 400);
}

TEST(WorkerThread, SecondStartWhileRunningIsRefused)
{
    static WorkerThread w;
    Probe p;
    ASSERT_EQ(WorkerThread_Start(&w, "dv-test", 0, Body, &p), 1);
    EXPECT_EQ(WorkerThread_Start(&w, "dv-test", 0, Body, &p), 0);
    EXPECT_EQ(WorkerThread_Busy(&w), 1);
    EXPECT_EQ(WorkerThread_Stop(&w), 1);
    EXPECT_EQ(WorkerThread_Busy(&w), 0);
}

TEST(WorkerThread, AbandonedThreadLeavesItsSuccessorAlone)
{
    static WorkerThread w;
    Probe p;
    p.stuck = 1;
    ASSERT_EQ(WorkerThread_Start(&w, "dv-test", 0, Body, &p), 1);
    while (p.entered.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(WorkerThread_Stop(&w), 0) << "a thread that does not answer is given up on";
    EXPECT_EQ(WorkerThread_State(&w), WORKER_NONE);

    Probe q;
    ASSERT_EQ(WorkerThread_Start(&w, "dv-test", 0, Body, &q), 1);
    while (q.entered.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.stuck = 0; // the old one wakes up and leaves: its last act must fail
    while (p.finished.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(WorkerThread_State(&w), WORKER_RUNNING);
    EXPECT_EQ(q.looping.load(), 1);
    EXPECT_EQ(WorkerThread_Stop(&w), 1);
    EXPECT_EQ(q.finished.load(), 1);
}

} // namespace

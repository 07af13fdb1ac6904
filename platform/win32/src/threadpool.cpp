// Thread-pool work on one process-wide pool. Pool threads are made when work is queued and no
// thread is idle (up to kMaxThreads) and then stay for the life of the process; idle pool
// threads are not waits on the clock.
#include <deque>
#include <memory>
#include <system_error>
#include <thread>

#include "win32/clock.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/thread.h"

struct TP_WORK {
    TP_WORK(PTP_WORK_CALLBACK callback, PVOID context) : callback(callback), context(context) {}

    const PTP_WORK_CALLBACK callback;
    const PVOID context;
    std::shared_ptr<TP_WORK> self;  // the caller's reference, given up by CloseThreadpoolWork
    // Under the pool lock:
    unsigned queued = 0;      // submitted, not started
    unsigned running = 0;     // callbacks running now
    unsigned generation = 0;  // bumped when queued callbacks are cancelled
    win32::clock::Condition done;  // queued and running both reached 0
};

namespace {

constexpr std::size_t kMaxThreads = 64;

struct Item {
    std::shared_ptr<TP_WORK> work;
    unsigned generation;
};

struct Pool {
    std::mutex lock;
    std::condition_variable has_work;
    std::deque<Item> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;

    void serve();
};

Pool& pool() {
    static Pool* p = new Pool;  // pool threads outlive static destruction
    return *p;
}

void Pool::serve() {
    std::unique_lock guard(lock);
    for (;;) {
        ++idle;
        has_work.wait(guard, [this] { return !queue.empty(); });
        --idle;
        Item item = std::move(queue.front());
        queue.pop_front();
        TP_WORK& work = *item.work;
        if (item.generation != work.generation) continue;  // cancelled while queued
        --work.queued;
        ++work.running;
        guard.unlock();
        work.callback(nullptr, work.context, &work);  // may close `work`: `item` keeps it alive
        guard.lock();
        if (--work.running == 0 && work.queued == 0) work.done.notify_all();
        item.work.reset();  // may free the work, once closed
    }
}

}  // namespace

PTP_WORK WINAPI CreateThreadpoolWork(PTP_WORK_CALLBACK pfnwk, PVOID pv, PTP_CALLBACK_ENVIRON) {
    if (auto error = win32::fault::check("CreateThreadpoolWork")) {
        SetLastError(*error);
        return nullptr;
    }
    if (!pfnwk) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto work = std::make_shared<TP_WORK>(pfnwk, pv);
    work->self = work;
    return work.get();
}

void WINAPI SubmitThreadpoolWork(PTP_WORK pwk) {
    if (!pwk) return;
    Pool& p = pool();
    std::lock_guard guard(p.lock);
    if (!pwk->self) return;  // already closed
    ++pwk->queued;
    p.queue.push_back(Item{pwk->self, pwk->generation});
    if (p.idle < p.queue.size() && p.threads < kMaxThreads) {
        try {
            std::thread([&p] { p.serve(); }).detach();
            ++p.threads;
        } catch (const std::system_error&) {
            // The threads already there take the work in turn.
        }
    }
    p.has_work.notify_one();
}

void WINAPI WaitForThreadpoolWorkCallbacks(PTP_WORK pwk, BOOL fCancelPendingCallbacks) {
    if (!pwk) return;
    Pool& p = pool();
    std::unique_lock guard(p.lock);
    if (fCancelPendingCallbacks) {
        ++pwk->generation;
        pwk->queued = 0;
    }
    pwk->done.wait(guard, [pwk] { return pwk->queued == 0 && pwk->running == 0; });
}

void WINAPI CloseThreadpoolWork(PTP_WORK pwk) {
    if (!pwk) return;
    std::shared_ptr<TP_WORK> last;
    {
        std::lock_guard guard(pool().lock);
        last = std::move(pwk->self);
    }
    // `last` frees the work here unless queued or running callbacks still hold it.
}

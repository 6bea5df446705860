#include "foundation/ParallelFor.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace Platform {

namespace {

struct ParallelContext {
    std::atomic<size_t> next{0};
    size_t count = 0;
    const std::function<void(size_t)>* body = nullptr;
};

void CALLBACK ParallelWorker(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK)
{
    auto* ctx = static_cast<ParallelContext*>(context);
    for (size_t i = ctx->next.fetch_add(1); i < ctx->count; i = ctx->next.fetch_add(1))
        (*ctx->body)(i);
}

unsigned HardwareThreads()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

// One pool for the process, made on first use with a worker per hardware
// thread started up front: a pool that starts workers only when all others
// are busy at the moment work is queued (as Wine's does) would run a loop on
// one or two of them, and a pool made per loop costs milliseconds to start.
PTP_CALLBACK_ENVIRON SharedEnvironment()
{
    struct Shared {
        TP_CALLBACK_ENVIRON environment;
        PTP_POOL pool = nullptr;
        Shared()
        {
            InitializeThreadpoolEnvironment(&environment);
            pool = CreateThreadpool(nullptr);
            if (pool == nullptr)
                return;
            const DWORD workers = HardwareThreads();
            SetThreadpoolThreadMaximum(pool, std::max<DWORD>(workers, 64));
            if (!SetThreadpoolThreadMinimum(pool, workers))
                SetThreadpoolThreadMinimum(pool, 1);
            SetThreadpoolCallbackPool(&environment, pool);
        }
    };
    static Shared shared;  // lives as long as the process
    return shared.pool != nullptr ? &shared.environment : nullptr;
}

} // namespace

// The calling thread takes items too, so the loop finishes even when no
// worker of the pool is free (a loop inside another loop's body); workers
// that had not started by then are not waited for.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& body)
{
    if (count == 0)
        return;
    unsigned workers = threads;
    if (workers == 0)
        workers = HardwareThreads();
    workers = static_cast<unsigned>(std::min<size_t>(workers, count));
    // A handful of items does not pay for waking the pool.
    if (workers <= 1 || count < 4) {
        for (size_t i = 0; i < count; ++i)
            body(i);
        return;
    }

    ParallelContext ctx;
    ctx.count = count;
    ctx.body = &body;
    PTP_WORK work = CreateThreadpoolWork(ParallelWorker, &ctx, SharedEnvironment());
    if (work != nullptr) {
        for (unsigned i = 1; i < workers; ++i)
            SubmitThreadpoolWork(work);
    }
    ParallelWorker(nullptr, &ctx, nullptr);
    if (work != nullptr) {
        WaitForThreadpoolWorkCallbacks(work, TRUE);
        CloseThreadpoolWork(work);
    }
}

Ranges SplitRanges(size_t count, size_t minimum)
{
    Ranges ranges;
    ranges.count = count;
    if (count == 0)
        return ranges;
    ranges.parts =
        std::min(static_cast<size_t>(HardwareThreads()) * 4, std::max<size_t>(1, count / std::max<size_t>(1, minimum)));
    return ranges;
}

void ParallelForRanges(const Ranges& ranges, const std::function<void(size_t, size_t, size_t)>& body)
{
    if (ranges.parts == 1) {
        body(0, 0, ranges.count);
        return;
    }
    ParallelFor(ranges.parts, 0, [&](size_t r) { body(r, ranges.Begin(r), ranges.End(r)); });
}

} // namespace Platform

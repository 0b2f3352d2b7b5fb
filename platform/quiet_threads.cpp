/*
 * Runs one job on the caller and n-1 helper threads, then joins them; signals are masked only
 * around the creation, because a new thread inherits its creator's mask.
 */
#include "platform/quiet_threads.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <thread>
#include <vector>

namespace bp {

void RunOnThreads(int n, void (*job)(void*, int), void* context) {
    std::vector<std::thread> threads;
    int started = 1;
    if (n > 1) {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            threads.reserve(static_cast<std::size_t>(n - 1));
            for (; started < n; ++started) threads.emplace_back(job, context, started);
        } catch (const std::exception&) {
            // Out of threads or of memory for their handles: the caller takes the rest.
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    job(context, 0);
    // With n = 4 and a failure at member 2, started stays 2: the caller runs 0, 2 and 3.
    for (int member = started; member < n; ++member) job(context, member);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace bp

#include "vector/thread_team.h"

#include <immintrin.h>
#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "storage/matrix.h"

namespace bp {

namespace {

// A short spin before sleeping: a barrier of a large network's pattern is usually crossed within
// it, and past it the core is better given back.
constexpr int kSpins = 2000;

}  // namespace

ThreadTeam::ThreadTeam(int size) : size_(size < 1 ? 1 : size) {
    workers_.reserve(size_ - 1);
    // The members start with every signal blocked, so that a signal sent to the process always
    // reaches the program's own thread, whose handlers count on running there (they hold their
    // signals while a file is being replaced, for one).
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        for (int member = 1; member < size_; ++member) workers_.emplace_back([this, member] { Work(member); });
    } catch (const std::system_error&) {
        // A system out of threads is out of a resource like memory, and said so the same way.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        Stop();
        throw StorageError();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ThreadTeam::~ThreadTeam() { Stop(); }

void ThreadTeam::Stop() {
    stopping_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void ThreadTeam::Wait(std::atomic<std::uint32_t>& word, std::uint32_t old) {
    for (int i = 0; i < kSpins; ++i) {
        if (word.load(std::memory_order_acquire) != old) return;
        _mm_pause();
    }
    while (word.load(std::memory_order_acquire) == old) word.wait(old, std::memory_order_acquire);
}

void ThreadTeam::Start() {
    running_.store(size_ - 1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
}

void ThreadTeam::Finish() {
    for (int i = 0; running_.load(std::memory_order_acquire) != 0; ++i) {
        if (i < kSpins) {
            _mm_pause();
        } else {
            const int left = running_.load(std::memory_order_acquire);
            if (left != 0) running_.wait(left, std::memory_order_acquire);
        }
    }
}

void ThreadTeam::Work(int member) {
    std::uint32_t seen = 0;
    for (;;) {
        Wait(generation_, seen);
        seen = generation_.load(std::memory_order_acquire);
        if (stopping_) return;
        job_(context_, member);
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) running_.notify_one();
    }
}

void ThreadTeam::Barrier() {
    if (size_ == 1) return;
    const std::uint32_t round = released_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == size_ - 1) {
        arrived_.store(0, std::memory_order_relaxed);
        released_.fetch_add(1, std::memory_order_release);
        released_.notify_all();
        return;
    }
    Wait(released_, round);
}

}  // namespace bp

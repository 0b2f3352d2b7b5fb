/*
 * Keeps size_ - 1 workers waiting between jobs. Start publishes a job by raising generation_, each
 * worker runs job_ under its member number and lowers running_, and Finish returns once that count
 * is zero. Barrier needs size_ arrivals, so a thread besides the workers has to take part in a job
 * that uses it.
 */
#include "core/thread_team.h"

#include <immintrin.h>

namespace bp {

namespace {

// About a microsecond of spinning: a barrier of a large network's pattern is usually crossed in
// less, and past it the core is better given back.
constexpr int kSpins = 2000;

}  // namespace

ThreadTeam::ThreadTeam(int size) : size_(size < 1 ? 1 : size) {
    workers_.reserve(size_ - 1);
    for (int member = 1; member < size_; ++member) workers_.emplace_back([this, member] { Work(member); });
}

ThreadTeam::~ThreadTeam() {
    // Set before the release increment, so a worker that sees the new generation also sees the
    // stop.
    stopping_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ThreadTeam::Wait(std::atomic<std::uint32_t>& word, std::uint32_t old) {
    for (int i = 0; i < kSpins; ++i) {
        if (word.load(std::memory_order_acquire) != old) return;
        _mm_pause();
    }
    while (word.load(std::memory_order_acquire) == old) word.wait(old, std::memory_order_acquire);
}

void ThreadTeam::Start() {
    // Set before generation_ is raised: a quick worker's decrement would otherwise be overwritten,
    // and Finish would wait for ever.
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
    // Read before arriving; read later, it could already be the new round, and this member would
    // wait for a release still to come.
    const std::uint32_t round = released_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == size_ - 1) {
        // Reset before the release, so members rushing to the next barrier count from zero.
        arrived_.store(0, std::memory_order_relaxed);
        released_.fetch_add(1, std::memory_order_release);
        released_.notify_all();
        return;
    }
    Wait(released_, round);
}

}  // namespace bp

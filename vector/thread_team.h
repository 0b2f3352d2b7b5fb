#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bp {

// A fixed team of threads for one engine: the caller is member 0, the others wait between jobs.
// A job runs on every member at once; Barrier() inside it holds each member until all have come.
// Members spin briefly and then sleep, so that a team on a busy machine gives its cores away. A
// system that cannot start the threads gives StorageError.
class ThreadTeam {
public:
    explicit ThreadTeam(int size);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    int Size() const { return size_; }

    // Runs job(member) on every member and returns when all have finished it.
    template <class Job>
    void Run(Job&& job) {
        if (size_ == 1) {
            job(0);
            return;
        }
        job_ = [](void* context, int member) { (*static_cast<Job*>(context))(member); };
        context_ = &job;
        Start();
        job(0);
        Finish();
    }

    // Within a job: returns once every member has called it as often.
    void Barrier();

private:
    void Start();
    void Finish();
    void Stop();
    void Work(int member);
    static void Wait(std::atomic<std::uint32_t>& word, std::uint32_t old);

    const int size_;
    void (*job_)(void*, int) = nullptr;
    void* context_ = nullptr;
    // Generation of the job to run; 0 never names one, and a stop is marked by kStop.
    alignas(64) std::atomic<std::uint32_t> generation_{0};
    alignas(64) std::atomic<int> running_{0};
    alignas(64) std::atomic<int> arrived_{0};
    alignas(64) std::atomic<std::uint32_t> released_{0};
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

// The members' shares of n items in order: member t takes [Share(n, t), Share(n, t + 1)).
inline int Share(int n, int t, int members) {
    return static_cast<int>(static_cast<long long>(n) * t / members);
}

}  // namespace bp

#pragma once
// Short-lived helper threads for work that a large file shares out. They start with every signal
// blocked, so that a signal sent to the process always reaches the program's own thread, whose
// handlers count on running there (they hold their signals while a file is being replaced).

namespace bp {

// Inputs: a count n (at least 1) and a job taking a member number from 0 to n-1.
// Output: job(0) runs on the calling thread, job(1) to job(n-1) each on a thread of its own; the
// call returns when all have finished. A thread the system cannot start leaves its job to the
// caller, run after its own. Preconditions: the job does not throw and waits for no other member.
void RunOnThreads(int n, void (*job)(void* context, int member), void* context);

template <class Job>
void RunOnThreads(int n, Job& job) {
    RunOnThreads(n, [](void* context, int member) { (*static_cast<Job*>(context))(member); }, &job);
}

}  // namespace bp

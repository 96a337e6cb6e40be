// Worker threads kept between calls. A fresh thread pays for its first BLAS
// call (per-thread set-up of the math library, milliseconds), so each forward
// borrows idle workers, hands each one layer, and gives them back afterwards.
#pragma once
#include <chrono>
#include <functional>
#include <vector>

namespace zx::bareload {

class Worker;

// True in a process forked after this module was loaded. There a new thread
// cannot run ATen's parallel kernels once the parent set its thread count
// (ATen's per-thread set-up asserts), so workers are not used.
bool in_forked_child();

// Workers borrowed for one call; returned to the pool when this goes away.
// The owner destroys it only once none of them runs a task.
class WorkerSet {
   public:
    explicit WorkerSet(size_t n);
    ~WorkerSet();
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    // Starts task on worker i (a task must not throw).
    void start(size_t i, std::function<void()> task);
    // Waits up to `limit` for worker i to finish its task; true once it has.
    bool wait_for(size_t i, std::chrono::milliseconds limit);
    // No worker of the set runs a task.
    bool idle() const;
    size_t size() const { return workers_.size(); }

   private:
    void give_back();
    std::vector<Worker*> workers_;
};

}  // namespace zx::bareload

#include "bareload/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zx::bareload {

class Worker {
   public:
    Worker() : thread_([this] { loop(); }) { thread_.detach(); }

    void start(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = std::move(task);
        busy_ = true;
        cv_.notify_all();
    }

    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return !busy_; });
    }

    bool busy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return busy_;
    }

   private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return static_cast<bool>(task_); });
            std::function<void()> task = std::move(task_);
            task_ = nullptr;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> task_;
    bool busy_ = false;
    std::thread thread_;
};

namespace {

// Idle workers. Workers live for the whole process (their threads are
// detached). A forked child never borrows one (see in_forked_child), so the
// parent's pool, whose threads do not exist there, is left as it is.
struct Pool {
    std::mutex mutex;
    std::vector<Worker*> idle;
};

Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

bool g_forked = false;

// Registered at load, so a fork after the import marks the child even when
// no worker was ever borrowed.
[[maybe_unused]] const int g_fork_mark = pthread_atfork(nullptr, nullptr, [] { g_forked = true; });

}  // namespace

bool in_forked_child() { return g_forked; }

WorkerSet::WorkerSet(size_t n) {
    workers_.reserve(n);
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        while (workers_.size() < n && !p.idle.empty()) {
            workers_.push_back(p.idle.back());
            p.idle.pop_back();
        }
    }
    try {
        while (workers_.size() < n) workers_.push_back(new Worker());
    } catch (...) {
        give_back();
        throw;
    }
}

WorkerSet::~WorkerSet() { give_back(); }

void WorkerSet::give_back() {
    if (workers_.empty()) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.idle.insert(p.idle.end(), workers_.begin(), workers_.end());
    workers_.clear();
}

void WorkerSet::start(size_t i, std::function<void()> task) { workers_[i]->start(std::move(task)); }

bool WorkerSet::wait_for(size_t i, std::chrono::milliseconds limit) { return workers_[i]->wait_for(limit); }

bool WorkerSet::idle() const {
    for (Worker* w : workers_)
        if (w->busy()) return false;
    return true;
}

}  // namespace zx::bareload

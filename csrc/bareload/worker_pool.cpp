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

    void join() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !busy_; });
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
// detached); a forked child starts with an empty pool, since its parent's
// threads do not exist there.
struct Pool {
    std::mutex mutex;
    std::vector<Worker*> idle;
};

Pool* g_pool = nullptr;
bool g_forked = false;

void reset_after_fork() { g_pool = new Pool(); }

// Registered at load, so a fork after the import marks the child even when
// no worker was ever borrowed.
[[maybe_unused]] const int g_fork_mark = pthread_atfork(nullptr, nullptr, [] { g_forked = true; });

Pool& pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_pool = new Pool();
        pthread_atfork(nullptr, nullptr, &reset_after_fork);
    });
    return *g_pool;
}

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

void WorkerSet::join(size_t i) { workers_[i]->join(); }

}  // namespace zx::bareload

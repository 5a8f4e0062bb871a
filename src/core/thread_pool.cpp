/*
 * Runs queued tasks on named worker threads. post adds a task and wakes one worker; workers sleep
 * until there is a task or the pool is stopping, both guarded by one mutex. The process-wide pools
 * are built on first use.
 */
#include "core/thread_pool.hpp"

#include "core/processors.hpp"

#include <pthread.h>

#include <algorithm>

namespace kestrova {

ThreadPool::ThreadPool(std::string name, unsigned threads) : name_(std::move(name)) {
    threads_.reserve(threads);
    try {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            threads_.emplace_back([this] { work(); });
            // Linux takes at most 15 characters plus the terminator and refuses longer names.
            pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
        }
    } catch (...) {
        // The threads already started would wait for work forever and their joins with them.
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    // `threads_` is declared last, so its jthreads are joined first, while the mutex and queue
    // they use still exist.
    wake_.notify_all();
}

void ThreadPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // The lock is released by now, so other workers can proceed and the task may itself post.
        try {
            task();
        } catch (...) {
        }
    }
}

ThreadPool& command_thread() {
    static ThreadPool pool("kv-commands", 1);
    return pool;
}

ThreadPool& runtime_pool() {
    static ThreadPool pool("kv-runtime", std::max(8u, available_processors() * 2));
    return pool;
}

ThreadPool& blocking_pool() {
    static ThreadPool pool("kv-blocking", std::max(2u, available_processors()));
    return pool;
}

} // namespace kestrova

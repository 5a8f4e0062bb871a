#pragma once

#include "core/task_edge.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova {

// A fixed set of threads draining one FIFO queue. An exception escaping a task is swallowed at the task's
// edge (tasks report through their own results); the pool never dies of one.
class ThreadPool {
public:
    ThreadPool(std::string name, unsigned threads);
    ~ThreadPool(); // drains nothing more: pending tasks are dropped, running ones finish
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> task);

    // Runs fn on the pool and waits for its value (for code that already runs off the GTK thread).
    template <class F> auto run(F&& fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
        auto future = task.get_future();
        post([t = std::make_shared<decltype(task)>(std::move(task))] { (*t)(); });
        return future.get();
    }

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

private:
    void work();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

// The process-wide pools of the command surface: one serial thread for the synchronous commands (their
// read-change-write cycles never overlap), the runtime pool for asynchronous commands, and the bounded
// blocking pool for their file, image and network work.
ThreadPool& command_thread();
ThreadPool& runtime_pool();
ThreadPool& blocking_pool();

// Runs fn on the blocking pool and waits; an exception inside (handed back by the pool) becomes the
// command's message, `prefix` followed by what it said.
template <class F> auto run_blocking(std::string_view prefix, F&& fn) -> decltype(fn()) {
    return at_task_edge(prefix, [&] { return blocking_pool().run(std::forward<F>(fn)); });
}

} // namespace kestrova

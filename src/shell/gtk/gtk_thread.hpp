#pragma once

// Runs a function on the GTK thread and waits for its value. Called from the command thread and the pools;
// on the GTK thread itself the function runs at once (waiting there would block the loop it needs).

#include <glib.h>

#include <functional>
#include <future>
#include <memory>

namespace kestrova::gtk {

inline bool is_gtk_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

template <class F> auto on_gtk_thread(F&& fn) -> decltype(fn()) {
    using T = decltype(fn());
    if (is_gtk_thread()) return fn();
    struct Job {
        std::packaged_task<T()> task;
    };
    auto* job = new Job{std::packaged_task<T()>(std::forward<F>(fn))};
    auto future = job->task.get_future();
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<Job*>(data)->task();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return future.get();
}

} // namespace kestrova::gtk

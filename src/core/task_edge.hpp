#pragma once

// The one place an exception stops: at a task's edge it becomes that task's message, so no worker ends the
// process and no command leaves the page waiting. Inside the task, code answers Result as everywhere else.

#include "core/result.hpp"

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <utility>

namespace kestrova {

// Runs fn (answering a Result); a standard exception becomes `prefix` followed by what it said.
template <class F> auto at_task_edge(std::string_view prefix, F&& fn) -> decltype(fn()) {
    try {
        return std::forward<F>(fn)();
    } catch (const std::exception& e) {
        return fail(fmt::format("{}{}", prefix, e.what()));
    }
}

// As above, for the outermost edge that must answer whatever was thrown: `message` gets what a standard
// exception said, or nullptr for anything else.
template <class F, class M> auto at_outer_task_edge(F&& fn, M&& message) -> decltype(fn()) {
    try {
        return std::forward<F>(fn)();
    } catch (const std::exception& e) {
        return fail(message(e.what()));
    } catch (...) {
        return fail(message(nullptr));
    }
}

} // namespace kestrova

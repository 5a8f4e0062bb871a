#include "core/window_jobs.hpp"

#include <array>
#include <mutex>

namespace kestrova::window_jobs {
namespace {

struct Table {
    std::mutex mutex;
    std::array<Hooks, static_cast<size_t>(Kind::Count)> hooks;
};

Table& table() {
    static Table t;
    return t;
}

Hooks hooks_of(Kind kind) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.hooks[static_cast<size_t>(kind)];
}

} // namespace

void install(Kind kind, Hooks hooks) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.hooks[static_cast<size_t>(kind)] = std::move(hooks);
}

// Hooks are copied out first: no lock is held while a subsystem runs.
void forget(Kind kind, const std::string& label) {
    if (auto h = hooks_of(kind); h.forget) h.forget(label);
}

void cancel_all(Kind kind) {
    if (auto h = hooks_of(kind); h.cancel_all) h.cancel_all();
}

void reset_for_test() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.hooks = {};
}

} // namespace kestrova::window_jobs

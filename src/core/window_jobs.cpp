/*
 * Keeps one process-wide list of named jobs behind a mutex and runs their hooks by occasion.
 * Firing, cancelling and listing all go through the same filtered and sorted copy, so a job
 * replaced while a round is running still finishes that round in its old form.
 */
#include "core/window_jobs.hpp"

#include <algorithm>
#include <mutex>

namespace kestrova::window_jobs {
namespace {

struct Table {
    std::mutex mutex;
    std::vector<Job> jobs;
};

Table& table() {
    static Table t;
    return t;
}

// Copied out first: no lock is held while a subsystem runs. Equal places keep the order of adding.
std::vector<Job> jobs_of(Occasion occasion) {
    const auto index = static_cast<std::size_t>(occasion);
    std::vector<Job> jobs;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        for (const auto& job : t.jobs)
            if (job.order[index]) jobs.push_back(job);
    }
    // The filter above let through only jobs with a place here, so both dereferences are valid.
    // Places 20, 10, 10 come out as 10, 10, 20.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [index](const Job& a, const Job& b) { return *a.order[index] < *b.order[index]; });
    return jobs;
}

} // namespace

void add(Job job) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto same = std::find_if(t.jobs.begin(), t.jobs.end(), [&](const Job& j) { return j.name == job.name; });
    // Overwriting in place keeps the job's position in the list, which decides the order among
    // equal places.
    if (same != t.jobs.end())
        *same = std::move(job);
    else
        t.jobs.push_back(std::move(job));
}

void fire(Occasion occasion, const std::string& label) {
    for (const auto& job : jobs_of(occasion))
        if (job.forget) job.forget(label);
}

void cancel_all(Occasion occasion) {
    for (const auto& job : jobs_of(occasion))
        if (job.cancel_all) job.cancel_all();
}

void forget(const std::string& name, const std::string& label) {
    std::function<void(const std::string&)> hook;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        for (const auto& job : t.jobs)
            if (job.name == name) hook = job.forget;
    }
    // Called after the lock is gone: std::mutex is not recursive, and a hook may itself call into
    // this module.
    if (hook) hook(label);
}

std::vector<std::string> order_of(Occasion occasion) {
    std::vector<std::string> names;
    for (const auto& job : jobs_of(occasion))
        names.push_back(job.name);
    return names;
}

void reset_for_test() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.jobs.clear();
}

} // namespace kestrova::window_jobs

#include "core/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::thread_priority {

int current_nice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return errno == 0 ? nice : 0;
}

void lower_for_background() {
    // Best effort: a thread left at its priority still does its work, only less politely.
    if (current_nice() < kBackgroundNice)
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

} // namespace kestrova::thread_priority

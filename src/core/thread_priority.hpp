#pragma once

// Background work yields the processor: while preview workers decode, the web process must still draw the
// gallery's frames and the page's own thumbnail requests must come first.

namespace kestrova::thread_priority {

// The niceness of background threads: about a tenth of a normal thread's share when both want one core.
inline constexpr int kBackgroundNice = 10;

// Lowers the calling thread (niceness is per thread on Linux) to at least kBackgroundNice; a thread already
// lower stays so. Only for threads that end with their work: an unprivileged process cannot raise it again.
void lower_for_background();

// The calling thread's niceness.
int current_nice();

} // namespace kestrova::thread_priority

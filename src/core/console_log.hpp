#pragma once

// Lines that people or programs read as they stand (the version line, benchmark figures, the start-up
// failures on the terminal): spdlog loggers with the bare message as their pattern, one flushed write per
// line, so the output stays exactly the text that was logged and concurrent lines never interleave.

#include <spdlog/logger.h>

namespace kestrova::console_log {

spdlog::logger& out(); // standard output
spdlog::logger& err(); // standard error

} // namespace kestrova::console_log

#include "core/console_log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

namespace kestrova::console_log {
namespace {

// Never destroyed: a worker thread may still log while the process ends.
template <class Sink> spdlog::logger* bare(const char* name) {
    auto* logger = new spdlog::logger(name, std::make_shared<Sink>());
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

} // namespace

spdlog::logger& out() {
    static auto* const logger = bare<spdlog::sinks::stdout_sink_mt>("console-out");
    return *logger;
}

spdlog::logger& err() {
    static auto* const logger = bare<spdlog::sinks::stderr_sink_mt>("console-err");
    return *logger;
}

} // namespace kestrova::console_log

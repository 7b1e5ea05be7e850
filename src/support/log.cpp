#include "support/log.hpp"

#include <mutex>
#include <utility>

namespace tarnik {

namespace {
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
LogSink& sink() {
    static LogSink s;
    return s;
}
}  // namespace

void log_error(std::string_view message) {
    std::lock_guard<std::mutex> guard(sink_mutex());
    if (sink()) sink()(message);
}

void log_info(std::string_view message) {
    std::lock_guard<std::mutex> guard(sink_mutex());
    if (sink()) sink()(message);
}

LogSink set_log_sink(LogSink next) {
    std::lock_guard<std::mutex> guard(sink_mutex());
    return std::exchange(sink(), std::move(next));
}

}  // namespace tarnik

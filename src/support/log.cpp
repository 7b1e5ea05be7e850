#include "support/log.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnik {

namespace {

struct Destinations {
    std::mutex lock;
    LogSink sink;
    LogWriter writer;
};

Destinations& destinations() {
    static Destinations d;
    return d;
}

struct Secrets {
    std::mutex lock;
    // Longest first, so that a secret that holds another is cut out whole; each with the order it
    // came in, so that the oldest is the one that gives way.
    std::vector<std::pair<std::uint64_t, std::string>> texts;
    std::uint64_t next = 0;
};

Secrets& secrets() {
    static Secrets s;
    return s;
}

// Replaces every whole occurrence of `secret`, then a tail of the line that is the secret's start.
void cut_out(std::string& line, const std::string& secret) {
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + kRedacted.size()))
        line.replace(at, secret.size(), kRedacted);
    const std::size_t longest = std::min(line.size(), secret.size() - 1);
    for (std::size_t n = longest; n >= kShortestSecret; --n) {
        if (std::string_view(line).substr(line.size() - n) == std::string_view(secret).substr(0, n)) {
            line.replace(line.size() - n, n, kRedacted);
            break;
        }
    }
}

void emit(LogLevel level, std::string_view message) {
    // Nothing a log line could do may end or unwind its caller: a line that cannot be made (no
    // memory) is lost.
    try {
        const std::string line = redacted(message);
        Destinations& d = destinations();
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.writer) d.writer(level, line);
        if (d.sink) d.sink(line);
    } catch (...) {}
}

}  // namespace

std::string redacted(std::string_view message) {
    std::string line(message);
    Secrets& s = secrets();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& known : s.texts) cut_out(line, known.second);
    return line;
}

void never_log(std::string secret) {
    if (secret.size() < kShortestSecret) return;
    Secrets& s = secrets();
    std::lock_guard<std::mutex> guard(s.lock);
    if (std::ranges::any_of(s.texts, [&](const auto& known) { return known.second == secret; })) return;
    if (s.texts.size() >= kMostSecrets)
        s.texts.erase(std::ranges::min_element(s.texts, {}, [](const auto& known) { return known.first; }));
    const auto place =
        std::ranges::find_if(s.texts, [&](const auto& known) { return known.second.size() < secret.size(); });
    s.texts.emplace(place, s.next++, std::move(secret));
}

void log_error(std::string_view message) { emit(LogLevel::error, message); }

void log_info(std::string_view message) { emit(LogLevel::info, message); }

LogSink set_log_sink(LogSink next) {
    Destinations& d = destinations();
    std::lock_guard<std::mutex> guard(d.lock);
    return std::exchange(d.sink, std::move(next));
}

LogWriter set_log_writer(LogWriter next) {
    Destinations& d = destinations();
    std::lock_guard<std::mutex> guard(d.lock);
    return std::exchange(d.writer, std::move(next));
}

}  // namespace tarnik

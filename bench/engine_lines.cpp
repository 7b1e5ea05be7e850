// How fast the engine reader routes "status" lines, without a page.
//
//   router    route_engine_chunk on one line per chunk (as the pump hands them over), with a
//             shell that only counts the events.
//   simdjson  the same line routing (trim, byte order mark, one object) with each of the two kept
//   nlohmann  JSON parsers alone: simdjson's DOM parser, which the router uses, and nlohmann's
//             SAX parser, which decides only the lines simdjson refuses for a number.
//   shell     the same, with a shell that also does what the real shell does on the reader's
//             thread for every event: build the script that delivers it to the page.
//   pipe      a child (cat) writes the lines into a real pipe; spawn_piped's pump cuts them and
//             run_engine_reader routes them: the whole path from the engine's stdout to emit.
//
// Usage: engine_lines [runs] [lines per run]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "engine/engine.hpp"
#include "engine/line_parse.hpp"
#include "shell/bridge.hpp"
#include "support/process.hpp"

namespace tarnik::bench {
namespace {

// A typical status line of the reference engine: signed in, workspace and folder chosen. The
// number makes every line distinct, as real lines are.
std::string status_line(int n) {
    return "{\"email\":\"mina@example.com\",\"evt\":\"status\",\"loggedIn\":true,\"name\":\"\xEB\xAF\xBC\xEC\x95\x84\","
           "\"orgId\":\"ws-london\",\"orgLocale\":\"en\",\"orgName\":\"London Office\",\"rejected\":false,"
           "\"root\":\"/home/mina/TARNIK/" +
           std::to_string(n) + "\"}\n";
}

class CountingShell : public ShellPort {
public:
    bool emit(std::string_view event, const Json& payload) override {
        count += event.size() == 13 && payload.is_object();
        return true;
    }
    // The reader hands payloads over as the engine's text.
    bool emit_json_text(std::string_view event, std::string_view payload) override {
        count += event.size() == 13 && payload.front() == '{';
        return true;
    }
    void request_exit(int) override {}
    std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
    void release_instance_guard() override {}
    std::size_t count = 0;
};

// Does the reader-side work of the real shell's emit: the page script for the event.
class ScriptShell : public CountingShell {
public:
    bool emit_json_text(std::string_view event, std::string_view payload) override {
        std::string script = deliver_script_text(event_message_text(event, payload));
        bytes += script.size();
        keep(script);
        return CountingShell::emit_json_text(event, payload);
    }
    std::size_t bytes = 0;
};

template <class Shell>
double route_run(const std::vector<std::string>& lines, std::size_t total, std::size_t& routed) {
    Shell shell;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < total; ++i) route_engine_chunk(lines[i % lines.size()], shell);
    const double s = seconds_since(start);
    routed = shell.count;
    return s;
}

// One line per chunk, as route_engine_chunk takes it, with the given parser for the object.
double reader_run(const std::vector<std::string>& lines, std::size_t total, EngineAction (*read)(std::string_view),
                  std::size_t& routed) {
    CountingShell shell;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < total; ++i) {
        std::string_view line = lines[i % lines.size()];
        line.remove_suffix(1);  // the line feed
        const ScannedLine scanned = scan_engine_line_with(line, read);
        if (scanned.action != EngineAction::none && scanned.action != EngineAction::exit)
            shell.emit_json_text(page_event_name(scanned.action), scanned.payload);
    }
    const double s = seconds_since(start);
    routed = shell.count;
    return s;
}

double pipe_run(const std::string& file, std::size_t& routed) {
    CountingShell shell;
    const auto start = Clock::now();
    auto child = spawn_piped(SidecarCommand{"/bin/cat", {file}});
    if (!child) {
        std::fprintf(stderr, "cannot start cat: %s\n", child.error().text.c_str());
        std::exit(1);
    }
    child->stdin_writer.reset();
    run_engine_reader(child->events, shell);
    const double s = seconds_since(start);
    routed = shell.count;
    return s;
}

void report(const char* name, const std::vector<double>& rates, std::size_t lines, std::size_t routed) {
    std::printf(
        "{\"bench\":\"engine_lines_%s\",\"lines_per_run\":%zu,\"routed_last_run\":%zu,"
        "\"median_lines_per_s\":%.0f,\"runs_lines_per_s\":%s}\n",
        name, lines, routed, median(rates), json_list(rates).c_str());
    std::fflush(stdout);
}

}  // namespace
}  // namespace tarnik::bench

int main(int argc, char** argv) {
    using namespace tarnik::bench;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::size_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) lines.push_back(status_line(i));

    for (auto [name, shell] : {std::pair{"router", 0}, std::pair{"shell", 1}}) {
        std::vector<double> rates;
        std::size_t routed = 0;
        route_run<CountingShell>(lines, total / 10, routed);  // warm-up
        for (int r = 0; r < runs; ++r) {
            const double s =
                shell ? route_run<ScriptShell>(lines, total, routed) : route_run<CountingShell>(lines, total, routed);
            rates.push_back(static_cast<double>(total) / s);
        }
        report(name, rates, total, routed);
    }

    for (auto [name, read] : {std::pair{"simdjson", &tarnik::read_line_action},
                              std::pair{"nlohmann", &tarnik::read_line_action_nlohmann}}) {
        std::vector<double> rates;
        std::size_t routed = 0;
        reader_run(lines, total / 10, read, routed);  // warm-up
        for (int r = 0; r < runs; ++r)
            rates.push_back(static_cast<double>(total) / reader_run(lines, total, read, routed));
        report(name, rates, total, routed);
    }

    char path[] = "/tmp/tarnik-bench-lines-XXXXXX";
    const int fd = mkstemp(path);
    {
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < total; ++i) out << lines[i % lines.size()];
    }
    ::close(fd);
    std::vector<double> rates;
    std::size_t routed = 0;
    for (int r = 0; r < runs; ++r) rates.push_back(static_cast<double>(total) / pipe_run(path, routed));
    ::unlink(path);
    report("pipe", rates, total, routed);
    return 0;
}

#include "utils/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/text.hpp"

namespace pelorin_agent::utils::logging {
namespace {

struct Directive {
    std::optional<std::string> target;  // none: the default for every target
    Level level;
};

// Directives ordered by target length, shortest (the default) first; the last one that
// applies decides, so the longest matching target wins.
struct Filter {
    std::vector<Directive> directives{{std::nullopt, Level::Info}};
};

std::atomic<int> g_max_level{int(Level::Info)};
std::shared_ptr<const Filter> g_filter = std::make_shared<Filter>();
std::mutex g_filter_mutex;

std::mutex g_write_mutex;
std::function<void(std::string_view)> g_sink;

std::optional<Level> parse_level(std::string_view s) {
    const std::string l = text::ascii_lowercase(s);
    if (l == "off") return Level::Off;
    if (l == "error") return Level::Error;
    if (l == "warn") return Level::Warn;
    if (l == "info") return Level::Info;
    if (l == "debug") return Level::Debug;
    if (l == "trace") return Level::Trace;
    return std::nullopt;
}

void add(std::vector<Directive>& list, std::optional<std::string> target, Level level) {
    for (auto& d : list) {
        if (d.target == target) {
            d.level = level;
            return;
        }
    }
    list.push_back({std::move(target), level});
}

std::string_view ascii_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void report_bad_directive(std::string_view spec) {
    const std::string line = fmt::format("warning: invalid logging spec '{}', ignoring it\n",
                                         text::escape_control(spec));
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

Filter build(const char* spec) {
    std::vector<Directive> list;
    if (spec) {
        std::string_view rest(spec);
        while (true) {
            const size_t comma = rest.find(',');
            const std::string_view part = ascii_trim(rest.substr(0, comma));
            if (!part.empty()) {
                const size_t eq = part.find('=');
                if (eq == std::string_view::npos) {
                    if (auto level = parse_level(part))
                        add(list, std::nullopt, *level);
                    else
                        add(list, std::string(part), Level::Trace);
                } else {
                    const std::string_view name = part.substr(0, eq);
                    const std::string_view value = ascii_trim(part.substr(eq + 1));
                    if (value.find('=') != std::string_view::npos) {
                        report_bad_directive(part);
                    } else if (value.empty()) {
                        add(list, std::string(name), Level::Trace);
                    } else if (auto level = parse_level(value)) {
                        add(list, std::string(name), *level);
                    } else {
                        report_bad_directive(part);
                    }
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // The default level is always info, whatever a bare level in the variable said.
    add(list, std::nullopt, Level::Info);
    std::stable_sort(list.begin(), list.end(), [](const Directive& a, const Directive& b) {
        return (a.target ? a.target->size() : 0) < (b.target ? b.target->size() : 0);
    });
    return Filter{std::move(list)};
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed or full output loses the line, never the program
        }
        data.remove_prefix(size_t(n));
    }
}

}  // namespace

void init_with_filter(const char* directives) {
    auto filter = std::make_shared<const Filter>(build(directives));
    int max = 0;
    for (const auto& d : filter->directives) max = std::max(max, int(d.level));
    {
        std::lock_guard lock(g_filter_mutex);
        g_filter = std::move(filter);
    }
    g_max_level.store(max, std::memory_order_relaxed);
}

void init() {
    std::signal(SIGPIPE, SIG_IGN);
    init_with_filter(std::getenv(kFilterVariable));
    (void)std::getenv(kStyleVariable);
}

bool enabled(Level level, std::string_view target) {
    if (int(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    std::shared_ptr<const Filter> filter;
    {
        std::lock_guard lock(g_filter_mutex);
        filter = g_filter;
    }
    const auto& list = filter->directives;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!it->target || target.starts_with(*it->target)) return int(level) <= int(it->level);
    }
    return false;
}

std::string format_log_line(Level level, std::string_view message, clock::UtcTime now) {
    using namespace std::chrono;
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> time{now - day};
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{}] {}\n", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(),
                       time.subseconds().count() / 1'000'000, level_name(level), message);
}

void write(Level level, std::string_view /*target*/, std::string_view message) {
    write_line(format_log_line(level, message, clock::now_utc()));
}

void write_line(std::string_view line) {
    std::lock_guard lock(g_write_mutex);
    if (g_sink)
        g_sink(line);
    else
        write_all(STDOUT_FILENO, line);
}

void set_sink_for_testing(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_write_mutex);
    g_sink = std::move(sink);
}

}  // namespace pelorin_agent::utils::logging

#include "utils/logging.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// How long a record waits for standard output to take it: a reader that is only slow loses
// nothing, one that reads no more holds no thread for longer. While standard output takes
// nothing, a record does not wait at all; each one still tries.
constexpr auto kRoomWait = std::chrono::milliseconds(250);

std::timed_mutex g_write_mutex;
std::function<void(std::string_view)> g_sink;
// Under g_write_mutex: a line was given up part-written, so the next one begins on a line of
// its own.
bool g_line_cut = false;
std::atomic<bool> g_output_stalled{false};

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

// Blocks while the output is full.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed output loses the line, never the program
        }
        data.remove_prefix(size_t(n));
    }
}

// Writes until `deadline` at the latest, in pieces that a pipe with room takes whole, so the
// write itself never waits for a reader. How much was written.
size_t write_by(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    size_t written = 0;
    while (written < data.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd room{fd, POLLOUT, 0};
        const int ready = ::poll(&room, 1, int(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (room.revents & POLLOUT) == 0) break;
        const size_t piece = std::min(data.size() - written, size_t(PIPE_BUF));
        const ssize_t n = ::write(fd, data.data() + written, piece);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        written += size_t(n);
    }
    return written;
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

namespace {

// A record goes to a test's sink when one is set; the tray's lines never do.
bool offer(std::string_view line, bool to_sink) {
    const auto deadline = std::chrono::steady_clock::now() +
                          (g_output_stalled.load() ? std::chrono::milliseconds(0) : kRoomWait);
    std::unique_lock lock(g_write_mutex, deadline);
    if (!lock) {
        // Held by a writer that waits for a reader.
        g_output_stalled.store(true);
        return false;
    }
    if (to_sink && g_sink) {
        g_sink(line);
        return true;
    }
    const std::string cut = g_line_cut ? "\n" : "";
    const std::string whole = cut + std::string(line);
    const size_t written = write_by(STDOUT_FILENO, whole, deadline);
    if (written > 0) g_line_cut = written > cut.size() && written < whole.size();
    g_output_stalled.store(written < whole.size());
    return written == whole.size();
}

}  // namespace

void write(Level level, std::string_view /*target*/, std::string_view message) {
    offer(format_log_line(level, message, clock::now_utc()), true);
}

void write_line(std::string_view line) {
    std::lock_guard lock(g_write_mutex);
    if (g_sink) {
        g_sink(line);
        return;
    }
    if (std::exchange(g_line_cut, false)) write_all(STDOUT_FILENO, "\n");
    write_all(STDOUT_FILENO, line);
}

bool offer_line(std::string_view line) {
    return offer(line, false);
}

void set_sink_for_testing(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_write_mutex);
    g_sink = std::move(sink);
}

}  // namespace pelorin_agent::utils::logging

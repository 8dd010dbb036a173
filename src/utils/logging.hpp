// The process's one leveled logger: standard output, one line per record, filtered by target.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/clock.hpp"

namespace pelorin_agent::utils::logging {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Name of the variable holding the level directives ("target=level,...").
inline constexpr const char* kFilterVariable = "PELORIN_LOG";
// Name of the variable holding the colour choice; read, but lines never carry colour.
inline constexpr const char* kStyleVariable = "PELORIN_LOG_STYLE";

// Builds the logger from the environment and installs it. Called once, first thing in main.
void init();
// The same from a given directive text (nullptr: the variable is not set). For tests.
void init_with_filter(const char* directives);

// "[2025-01-31 14:05:09.123] [INFO] message\n", the time in UTC.
std::string format_log_line(Level level, std::string_view message, clock::UtcTime now);

// Whether a record of this level and target passes the filter.
bool enabled(Level level, std::string_view target);
// Writes one admitted record (filter already checked), as offer_line does, or to the sink.
void write(Level level, std::string_view target, std::string_view message);

// Writes a finished line (its line feed included) as it stands, under the same lock as the
// records, so neither splits the other. Waits for as long as standard output is full.
void write_line(std::string_view line);

// The same for a line that may be lost: it waits a moment at most for standard output to take
// it (none while standard output has been taking nothing), so a reader that has stopped never
// holds the caller. Whether all of it was written. A line given up part-written is ended by
// the next one's line feed. Never to a test's sink: it stands for standard output itself.
bool offer_line(std::string_view line);

// Replaces standard output as the destination of records and of write_line's lines; an empty
// function restores it. For tests.
void set_sink_for_testing(std::function<void(std::string_view line)> sink);

// Messages are format strings checked at compile time; outside text goes in as an argument.
template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace pelorin_agent::utils::logging

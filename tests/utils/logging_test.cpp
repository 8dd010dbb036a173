#include "utils/logging.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace pelorin_agent::utils::logging {
namespace {

using testing::LogCapture;

void emit_all(std::string_view target) {
    error(target, "e");
    warn(target, "w");
    info(target, "i");
    debug(target, "d");
    log(Level::Trace, target, "t");
}

std::vector<std::string> filtered(const char* directives, std::string_view target) {
    init_with_filter(directives);
    LogCapture capture;
    emit_all(target);
    std::vector<std::string> out;
    for (const auto& r : capture.records()) out.push_back(r);
    return out;
}

TEST(Logging, FilterDirectives) {
    using V = std::vector<std::string>;
    const V info_and_up{"[ERROR] e", "[WARN] w", "[INFO] i"};
    const V all{"[ERROR] e", "[WARN] w", "[INFO] i", "[DEBUG] d", "[TRACE] t"};
    const V debug_and_up{"[ERROR] e", "[WARN] w", "[INFO] i", "[DEBUG] d"};
    struct Case {
        const char* directives;
        const char* target;
        V want;
    } cases[] = {
        {nullptr, "pelorin_agent::commands", info_and_up},
        {"debug", "pelorin_agent", info_and_up},  // a bare level leaves the default at info
        {"trace", "pelorin_agent", info_and_up},
        {"off", "pelorin_agent", info_and_up},
        {"pelorin_agent=debug", "pelorin_agent::sampling::heartbeat", debug_and_up},
        {"pelorin_agent=debug", "other_crate", info_and_up},
        {"pelorin_agent::commands=off", "pelorin_agent::commands", {}},
        {"pelorin_agent::commands=off", "pelorin_agent::storage", info_and_up},
        // The longest matching path decides, whatever the order of the directives.
        {"pelorin_agent::storage=error,pelorin_agent=debug",
         "pelorin_agent::storage::database",
         {"[ERROR] e"}},
        {"pelorin_agent=debug,pelorin_agent::storage=warn",
         "pelorin_agent::storage",
         {"[ERROR] e", "[WARN] w"}},
        {"pelorin_agent", "pelorin_agent::x", all},  // a path alone enables every level
        {"pelorin_agent=", "pelorin_agent", all},
        {" pelorin_agent= DEBUG ", "pelorin_agent", debug_and_up},
        {"pelorin_agent=loud,pelorin_agent::x=debug", "pelorin_agent::x", debug_and_up},
        {"a=b=c", "a", info_and_up},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filtered(c.directives, c.target), c.want)
            << (c.directives ? c.directives : "(unset)") << " / " << c.target;
    }
}

TEST(Logging, LineFormat) {
    using namespace std::chrono;
    const clock::UtcTime t = sys_days{year{2025} / January / 31} + hours{14} + minutes{5} +
                             seconds{9} + nanoseconds{123'987'000};
    EXPECT_EQ(format_log_line(Level::Info, "Clearing local database...", t),
              "[2025-01-31 14:05:09.123] [INFO] Clearing local database...\n");
    EXPECT_EQ(format_log_line(Level::Warn, "w", t + milliseconds{-118}),
              "[2025-01-31 14:05:09.005] [WARN] w\n");
    EXPECT_EQ(format_log_line(Level::Error, "two\nlines", sys_days{year{2025} / March / 1}),
              "[2025-03-01 00:00:00.000] [ERROR] two\nlines\n");
    EXPECT_EQ(format_log_line(Level::Debug, "", t), "[2025-01-31 14:05:09.123] [DEBUG] \n");
}

TEST(Logging, MessageBracesAreNeverFormatDirectives) {
    init_with_filter(nullptr);
    LogCapture capture;
    const std::string outside = "{} {:>10} {0}";
    info("pelorin_agent", "got {}", outside);
    EXPECT_EQ(capture.records(), std::vector<std::string>{"[INFO] got {} {:>10} {0}"});
}

}  // namespace
}  // namespace pelorin_agent::utils::logging

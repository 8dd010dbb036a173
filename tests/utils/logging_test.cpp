#include "utils/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "support/process_state.hpp"
#include "support/wait.hpp"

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

// Standard output on a pipe of one page that nobody reads unless the test does, full from the
// start; the old standard output back at the end.
class OutputOnAFullPipe {
  public:
    OutputOnAFullPipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end_ = ends[0];
        EXPECT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '.');
        while (::write(STDOUT_FILENO, filler.data(), filler.size()) > 0) {
        }
        ::fcntl(STDOUT_FILENO, F_SETFL, flags);
    }
    ~OutputOnAFullPipe() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(read_end_);
    }
    // Everything in the pipe now, which leaves it empty.
    std::string take() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
        return out;
    }

  private:
    int read_end_ = -1;
    int saved_ = -1;
};

// How long a record of `message` held its caller; none when it did not return within 10 s.
std::optional<std::chrono::milliseconds> time_to_log(const std::string& message) {
    // The thread's own, as it may outlive this call.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([done, message] {
        info("pelorin_agent", "{}", message);
        *done = true;
    });
    const bool returned =
        testing::wait_until([&] { return done->load(); }, std::chrono::seconds(10));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    writer.detach();
    if (!returned) return std::nullopt;
    return took;
}

// A reader that has stopped loses the records: none holds its thread, only the first one waits
// at all, and once the reader takes the output again the records come whole, the one given up
// half-written ended by a line feed.
TEST(Logging, AFullOutputLosesRecordsAndHoldsNoThread) {
    init_with_filter(nullptr);
    OutputOnAFullPipe output;
    const auto first = time_to_log("lost");
    ASSERT_TRUE(first) << "a record waits for a reader that reads no more";
    EXPECT_LT(*first, std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 40; ++n) info("pelorin_agent", "lost too");
    // Each one waiting as the first did would take 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(output.take(), std::string(4096, '.'));

    info("pelorin_agent", "taken");
    std::string taken = output.take();
    EXPECT_TRUE(taken.starts_with("[") && taken.ends_with("] [INFO] taken\n")) << taken;

    // Longer than the pipe holds: what did not fit is given up.
    const std::string long_line(6000, 'l');
    info("pelorin_agent", "{}", long_line);
    taken = output.take();
    EXPECT_EQ(taken.size(), 4096u);
    info("pelorin_agent", "after");
    taken = output.take();
    EXPECT_TRUE(taken.starts_with("\n[") && taken.ends_with("] [INFO] after\n")) << taken;
}

// An answer waits while the output is full and loses nothing; a record meanwhile does not
// wait behind it.
TEST(Logging, ARecordDoesNotWaitBehindAnAnswerThatWaitsForTheReader) {
    init_with_filter(nullptr);
    OutputOnAFullPipe output;
    std::atomic<bool> answered{false};
    std::thread answer([&] {
        write_line("{\"ok\":true}\n");
        answered = true;
    });
    ASSERT_TRUE(testing::wait_until([] { return testing::writing_to_a_full_pipe(::getpid()); }));
    const auto took = time_to_log("lost");
    EXPECT_TRUE(took) << "a record waits behind the answer";
    EXPECT_FALSE(answered.load());
    std::string taken = output.take();
    EXPECT_TRUE(testing::wait_until([&] {
        taken += output.take();
        return answered.load();
    }));
    answer.join();
    taken += output.take();
    EXPECT_EQ(taken, std::string(4096, '.') + "{\"ok\":true}\n");
}

}  // namespace
}  // namespace pelorin_agent::utils::logging

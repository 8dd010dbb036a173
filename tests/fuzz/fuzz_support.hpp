// What the fuzz targets share: the input as text and in parts, a quiet logger that still formats
// every line, a process set up once (temporary home, no keychain), a task run to its end with any
// escaping exception a crash, and a fake backend that answers with the input.
#pragma once

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/async.hpp"
#include "utils/logging.hpp"

namespace pelorin_agent::fuzzing {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first `n - 1` NUL bytes into `n` parts (missing parts are empty), so a
// hand-made seed reads as the texts it holds: printf 'pattern\0text'.
inline std::vector<std::string_view> split(std::string_view input, size_t n) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < n) {
        const size_t nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        parts.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    parts.push_back(input);
    parts.resize(n);
    return parts;
}

[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz target check failed: %.*s\n", int(what.size()), what.data());
    std::abort();
}

inline void check(bool holds, std::string_view what) {
    if (!holds) fail(what);
}

// Every record is formatted (outside text goes through the log lines too) and dropped.
inline void quiet_logging() {
    utils::logging::init_with_filter("pelorin_agent=trace");
    utils::logging::set_sink_for_testing([](std::string_view) {});
}

// Once per process: a private home and data directory (on tmpfs when there is one, so the
// database's syncs cost little), and no session bus, so no target can reach a real keychain.
inline const std::filesystem::path& fuzz_home() {
    static const std::filesystem::path home = [] {
        std::error_code ec;
        const std::filesystem::path shm = "/dev/shm";
        std::filesystem::path base = std::filesystem::temp_directory_path();
        if (std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) base = shm;
        std::string tmpl = (base / "pelorin-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
        const std::filesystem::path root = tmpl;
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelorin-fuzz", 1);
        ::unsetenv("DISPLAY");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(fuzz_home(), ignored);
        });
        return root;
    }();
    return home;
}

// Runs the task on `io` until it ends. An exception that escapes it is a crash: in the program
// it would end a service loop or reach the detached task's log line.
template <class T>
T run(boost::asio::io_context& io, utils::async::Task<T> task) {
    std::optional<T> value;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                fail(std::string("exception escaped: ") + ex.what());
            } catch (...) {
                fail("exception escaped");
            }
        }
        value.emplace(std::move(v));
        done = true;
    });
    io.restart();
    while (!done)
        if (io.run_one() == 0) fail("the task stopped without finishing");
    return std::move(*value);
}

inline void run(boost::asio::io_context& io, utils::async::Task<void> task) {
    auto wrapped = [](utils::async::Task<void> t) -> utils::async::Task<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task));
    (void)run(io, std::move(wrapped));
}

}  // namespace pelorin_agent::fuzzing

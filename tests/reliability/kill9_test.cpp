// A process that queues with the backend down, killed with SIGKILL at random moments: every row
// whose queueing had returned success is there and readable after each restart, none twice, and
// SQLite finds the file intact.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <random>
#include <set>
#include <thread>

#include "reliability/reliability_support.hpp"
#include "storage/offline_queue.hpp"
#include "support/log_capture.hpp"

extern char** environ;

namespace pelorin_agent::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 20;

// The writer with its standard output on a pipe; what it printed is collected line by line.
class Writer {
  public:
    Writer(const std::string& server, int64_t first) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string path =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pelorin-queue-writer")
                .string();
        const std::string from = std::to_string(first);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(server.c_str()),
                        const_cast<char*>(from.c_str()), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Writer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0; }

    // Reads what arrives until `until` (or the end of the output).
    void read_until(Clock::time_point until) {
        while (!eof_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                eof_ = true;
                return;
            }
            buffer_.append(chunk, size_t(n));
            for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;
                 buffer_.erase(0, nl + 1))
                take(buffer_.substr(0, nl));
        }
    }
    bool wait_ready(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!ready_ && !eof_ && Clock::now() < until)
            read_until(std::min(until, Clock::now() + 10ms));
        return ready_;
    }
    // Until it has acknowledged `n` rows since it started: a kill must find it at work, however
    // slowly a busy machine lets it begin.
    bool wait_acknowledged(size_t n, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (heartbeats.size() + events.size() < n && !eof_ && Clock::now() < until)
            read_until(std::min(until, Clock::now() + 10ms));
        return heartbeats.size() + events.size() >= n;
    }

    // SIGKILL, then whatever it wrote before it died.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        read_until(Clock::now() + 5s);
    }

    std::set<int64_t> heartbeats, events;

  private:
    void take(const std::string& line) {
        if (line == "ready") ready_ = true;
        if (line.size() < 3 || line[1] != ' ') return;  // a log line
        const int64_t n = std::stoll(line.substr(2));
        if (line[0] == 'h') heartbeats.insert(n);
        if (line[0] == 'e') events.insert(n);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool ready_ = false, eof_ = false;
};

// The numbers of the rows of one table; readable ones only, each with how often it is there.
struct Numbers {
    std::map<int64_t, int> count;
    int unreadable = 0;
};

Numbers numbers(const std::vector<StoredRow>& rows) {
    Numbers out;
    for (const auto& r : rows) {
        if (!r.readable || (!r.key.starts_with(" n=") && !r.key.starts_with("app_focus n="))) {
            ++out.unreadable;
            continue;
        }
        ++out.count[std::stoll(r.key.substr(r.key.find("n=") + 2))];
    }
    return out;
}

struct Tally {
    int lost = 0, duplicated = 0, unreported = 0, unreadable = 0;
};

// Every acknowledged number once; numbers nobody acknowledged (the writer died between the
// commit and its line) are counted apart.
void tally(const Numbers& stored, const std::set<int64_t>& acknowledged, Tally& t) {
    t.unreadable += stored.unreadable;
    for (int64_t n : acknowledged) {
        const auto it = stored.count.find(n);
        if (it == stored.count.end()) ++t.lost;
    }
    for (const auto& [n, count] : stored.count) {
        t.duplicated += count - 1;
        if (!acknowledged.contains(n)) ++t.unreported;
    }
}

TEST(KillNine, EveryAcknowledgedRowSurvives) {
    TemporaryFilesOnTmpfs tmpfs;
    TempHome home;
    const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(1, 250);

    std::set<int64_t> heartbeats, events;
    Tally t;
    std::string verdict = "ok";
    int killed_after_ms_total = 0, interrupted = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(fmt::format("kill {} (seed {})", kill + 1, seed));
        Writer writer(down, int64_t(kill + 1) * 1'000'000);
        ASSERT_TRUE(writer.started());
        // The restart: the writer sets the database up again over whatever the kill left.
        ASSERT_TRUE(writer.wait_ready(30s));
        ASSERT_TRUE(writer.wait_acknowledged(1, 30s));
        const int wait = delay_ms(random);
        killed_after_ms_total += wait;
        writer.read_until(Clock::now() + std::chrono::milliseconds(wait));
        writer.kill();
        // A journal left behind: the kill came in the middle of a write, which the next
        // connection rolls back.
        std::error_code ec;
        const auto journal = home.db_path().string() + "-journal";
        interrupted +=
            std::filesystem::exists(journal, ec) && std::filesystem::file_size(journal, ec) > 0;
        heartbeats.insert(writer.heartbeats.begin(), writer.heartbeats.end());
        events.insert(writer.events.begin(), writer.events.end());

        verdict = integrity();
        ASSERT_EQ(verdict, "ok");
        Tally now;
        tally(numbers(stored_rows("heartbeat_queue")), heartbeats, now);
        tally(numbers(stored_rows("event_queue")), events, now);
        EXPECT_EQ(now.lost, 0);
        EXPECT_EQ(now.duplicated, 0);
        EXPECT_EQ(now.unreadable, 0);
        // At most the one row in flight on each of the two threads.
        EXPECT_LE(now.unreported - t.unreported, 2);
        t = now;
    }

    // The program's own reader takes the rows too, and sets none aside.
    LogCapture capture;
    EXPECT_TRUE(storage::offline_queue::get_pending_heartbeats().ok());
    EXPECT_TRUE(storage::offline_queue::get_pending_events().ok());
    EXPECT_FALSE(capture.contains("Setting aside"));

    print_figures(fmt::format(
        "kill -9: {} kills, each after a row acknowledged and {} ms more on average ({} in the "
        "middle of a write), {} rows "
        "acknowledged ({} heartbeats, {} "
        "events), {} lost, {} duplicated, {} unreadable, {} committed but not yet acknowledged, "
        "integrity {}, seed {}",
        kKills, killed_after_ms_total / kKills, interrupted, heartbeats.size() + events.size(),
        heartbeats.size(), events.size(), t.lost, t.duplicated, t.unreadable, t.unreported, verdict,
        seed));
    EXPECT_GE(heartbeats.size() + events.size(), size_t(kKills));
}

}  // namespace
}  // namespace pelorin_agent::testing

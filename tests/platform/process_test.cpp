#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace pelorin_agent::platform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child that ended but was never waited for.
bool zombie_left() {
    siginfo_t info{};
    const int rc = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    return rc == 0 && info.si_pid != 0;
}

// Polls until the process is gone entirely (a zombie still exists for kill(pid, 0)).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "pelorin-process-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

    fs::path write(const std::string& name, const std::string& text, fs::perms perms) const {
        const fs::path p = path_ / name;
        std::ofstream(p, std::ios::binary) << text;
        fs::permissions(p, perms);
        return p;
    }

  private:
    fs::path path_;
};

Result<ProcessOutput> sh(const std::string& script) {
    return run("sh", {"-c", script});
}

TEST(ChildProcessRun, ReturnsStandardOutputAsRawBytes) {
    auto out = run("printf", {"a\\000b\\377\\r\\n"});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->stdout_bytes, std::string("a\0b\xff\r\n", 6));
    EXPECT_TRUE(out->exited_normally);
    EXPECT_EQ(out->exit_status, 0);
}

TEST(ChildProcessRun, ReadsOutputLargerThanThePipeToTheEnd) {
    auto out = run("head", {"-c", "3000000", "/dev/urandom"});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->stdout_bytes.size(), 3000000u);
}

TEST(ChildProcessRun, ReportsHowTheChildEnded) {
    struct Case {
        const char* script;
        bool exited_normally;
        int exit_status;
    } cases[] = {
        {"exit 0", true, 0},
        {"echo partial; exit 3", true, 3},
        {"exit 255", true, 255},
        {"kill -TERM $$", false, SIGTERM},
        {"kill -KILL $$", false, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto out = sh(c.script);
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(out->exited_normally, c.exited_normally);
        EXPECT_EQ(out->exit_status, c.exit_status);
    }
    EXPECT_EQ(sh("echo partial; exit 3")->stdout_bytes, "partial\n");
}

TEST(ChildProcessRun, PassesArgumentsVerbatimWithoutAShell) {
    TempDir dir;
    const std::string marker = (dir.path() / "touched").string();
    const std::vector<std::string> args = {"a b",
                                           "$(touch " + marker + ")",
                                           "`touch " + marker + "`",
                                           "'q\"",
                                           "*",
                                           "",
                                           "; exit 9",
                                           "line\nbreak",
                                           "caf\xc3\xa9",
                                           "\xff"};
    std::vector<std::string> argv = {"<%s>\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run("printf", argv);
    ASSERT_TRUE(out.ok()) << out.error().message();
    std::string expected;
    for (const auto& a : args) expected += "<" + a + ">\n";
    EXPECT_EQ(out->stdout_bytes, expected);
    EXPECT_EQ(out->exit_status, 0);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ChildProcessRun, GivesTheChildOnlyDevNullAndItsOutputPipe) {
    // stdin must be empty at once (a test run's terminal would block `cat`), stderr must not
    // show up in the output, and a descriptor of ours without O_CLOEXEC must not leak.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    auto out =
        sh("cat; echo to-stderr >&2; echo out; readlink /proc/$$/fd/0 /proc/$$/fd/2; "
           "test -e /proc/$$/fd/" +
           std::to_string(leaked) + " && echo leaked || echo closed");
    close(leaked);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->stdout_bytes, "out\n/dev/null\n/dev/null\nclosed\n");
}

TEST(ChildProcessRun, ChildStartsWithDefaultSigpipe) {
    // The logger ignores SIGPIPE in this process; an ignored signal would survive exec.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    auto out = run("cat", {"/proc/self/status"});
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto pos = out->stdout_bytes.find("SigIgn:\t");
    ASSERT_NE(pos, std::string::npos);
    const unsigned long long ignored =
        std::stoull(out->stdout_bytes.substr(pos + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ChildProcessRun, SurvivesSignalsWhileReadingAndWaiting) {
    // A handler without SA_RESTART makes read() and waitpid() fail with EINTR.
    struct sigaction on_alarm {
    }, old{};
    on_alarm.sa_handler = [](int) {};
    sigaction(SIGALRM, &on_alarm, &old);
    itimerval every_2ms{{0, 2000}, {0, 2000}}, stop{};
    setitimer(ITIMER_REAL, &every_2ms, nullptr);
    auto out = sh("sleep 0.1; echo a; sleep 0.1; echo b; exec >&-; sleep 0.1");
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->stdout_bytes, "a\nb\n");
    EXPECT_TRUE(out->exited_normally);
    EXPECT_FALSE(zombie_left());
}

TEST(ChildProcessRun, FindsProgramsOnPathAndRunsThemByPath) {
    TempDir dir;
    const auto tool =
        dir.write("pelorin-fake-tool", "#!/bin/sh\necho \"fake $1\"\n", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    const std::string old_path = old ? old : "";
    setenv("PATH", dir.path().c_str(), 1);
    auto by_name = run("pelorin-fake-tool", {"x"});
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(by_name.ok()) << by_name.error().message();
    EXPECT_EQ(by_name->stdout_bytes, "fake x\n");

    auto by_path = run(tool.string(), {"y"});
    ASSERT_TRUE(by_path.ok()) << by_path.error().message();
    EXPECT_EQ(by_path->stdout_bytes, "fake y\n");
}

TEST(ChildProcessRun, ProgramThatCannotStartIsAnIoError) {
    TempDir dir;
    const auto not_executable = dir.write("plain-file", "#!/bin/sh\necho ran\n",
                                          fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string message_part;
    } cases[] = {
        {"pelorin-no-such-tool", {}, "No such file or directory (os error 2)"},
        {(dir.path() / "missing").string(), {}, "No such file or directory"},
        {not_executable.string(), {}, "Permission denied"},
        {dir.path().string(), {}, "Permission denied"},
        {"", {}, "No such file or directory"},
        {"echo", {std::string("a\0b", 3)}, "NUL"},
        {std::string("echo\0x", 6), {}, "NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto out = run(c.program, c.args);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind(), ErrorKind::Io);
        EXPECT_NE(out.error().message().find(c.message_part), std::string::npos)
            << out.error().message();

        auto detached = spawn_detached(c.program, c.args);
        ASSERT_FALSE(detached.ok());
        EXPECT_EQ(detached.error().kind(), ErrorKind::Io);
    }
    EXPECT_FALSE(zombie_left());
}

TEST(ChildProcessRun, LeavesNoZombie) {
    for (const char* script : {"true", "exit 4", "kill -KILL $$", "echo x; exec >&-; sleep 0.05"}) {
        ASSERT_TRUE(sh(script).ok());
        EXPECT_FALSE(zombie_left()) << script;
    }
}

// The child lives until the test ends it: a return while it still runs is a return that did not
// wait for it.
TEST(ChildProcessDetached, ReturnsAtOnceAndTheChildIsReapedWhenItEnds) {
    TempDir dir;
    const auto pid_file = dir.path() / "pid";
    auto status = spawn_detached(
        "sh", {"-c", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                         ".tmp' '" + pid_file.string() + "'; exec sleep 30"});
    ASSERT_TRUE(status.ok()) << status.error().message();

    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(pid_file); }));
    const pid_t pid = std::stoi(read_file(pid_file));
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    ASSERT_EQ(info.si_pid, 0) << "the child ended before the return";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(gone_within(pid, 30s)) << "child " << pid << " was not reaped";
    EXPECT_FALSE(zombie_left());
}

}  // namespace
}  // namespace pelorin_agent::platform::process

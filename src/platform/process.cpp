#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/runtime.hpp"

extern char** environ;

namespace pelorin_agent::platform::process {
namespace {

std::string os_text(int code) {
    return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

Error start_error(std::string_view program, int code) {
    return Error(fmt::format("Cannot start {}: {}", program, os_text(code)), ErrorKind::Io);
}

// A NUL would silently cut the program name or an argument short.
Status check_no_nul(const std::string& program, const std::vector<std::string>& args) {
    const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    bool bad = has_nul(program);
    for (const auto& a : args) bad = bad || has_nul(a);
    if (bad)
        return Error("Cannot start a program whose name or arguments hold a NUL byte",
                     ErrorKind::Io);
    return {};
}

// argv for posix_spawnp; the strings stay owned by the caller.
std::vector<char*> make_argv(std::string& program, std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
  public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// Starts the child with stdin and stderr on /dev/null and stdout on `stdout_fd` (/dev/null when
// it is -1). Returns the errno value of a failed start.
int spawn(std::string& program, std::vector<std::string>& args, int stdout_fd, pid_t& pid) {
    auto argv = make_argv(program, args);

    FileActions actions;
    int rc =
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        rc = stdout_fd >= 0
                 ? posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, STDOUT_FILENO)
                 : posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null",
                                                    O_WRONLY, 0);
    }
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY,
                                              0);
    // Descriptors opened elsewhere without O_CLOEXEC (sockets, database files) stay ours.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    if (rc != 0) return rc;

    // An ignored SIGPIPE survives exec and would change how the child's own pipes behave; the
    // signal mask of the calling thread must not reach it either.
    SpawnAttr attr;
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &mask);
    if (rc == 0)
        rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc != 0) return rc;

    return posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
}

// Fills in the wait status; 0, or the errno value when the child cannot be waited for.
int wait_for(pid_t pid, int& status) {
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

Result<ProcessOutput> run(std::string program, std::vector<std::string> args) {
    utils::runtime::BlockingCall blocking;  // until the child ends
    if (auto ok = check_no_nul(program, args); !ok) return ok.error();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return start_error(program, errno);
    pid_t pid = 0;
    const int rc = spawn(program, args, fds[1], pid);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return start_error(program, rc);
    }

    ProcessOutput out;
    int read_error = 0;
    std::array<char, 16384> chunk;
    for (;;) {
        const ssize_t n = read(fds[0], chunk.data(), chunk.size());
        if (n > 0) {
            out.stdout_bytes.append(chunk.data(), static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            read_error = errno;
            break;
        }
    }
    // Closing first lets a child still writing end with EPIPE instead of blocking the wait.
    close(fds[0]);

    int status = 0;
    const int wait_error = wait_for(pid, status);
    if (read_error != 0)
        return Error(fmt::format("Cannot read the output of {}: {}", program, os_text(read_error)),
                     ErrorKind::Io);
    if (wait_error != 0)
        return Error(fmt::format("Cannot wait for {}: {}", program, os_text(wait_error)),
                     ErrorKind::Io);
    if (WIFEXITED(status)) {
        out.exited_normally = true;
        out.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.exit_status = WTERMSIG(status);
    }
    return out;
}

Status spawn_detached(std::string program, std::vector<std::string> args) {
    if (auto ok = check_no_nul(program, args); !ok) return ok.error();

    pid_t pid = 0;
    const int rc = spawn(program, args, -1, pid);
    if (rc != 0) return start_error(program, rc);
    // One waiting thread per child rather than a double fork: posix_spawn reports a failed start
    // (program not found) to us, and a forked copy of this threaded process could do little more
    // than exec safely.
    try {
        std::thread([pid] {
            int status = 0;
            (void)wait_for(pid, status);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: waiting here is still better than leaving a zombie.
        int status = 0;
        (void)wait_for(pid, status);
    }
    return {};
}

}  // namespace pelorin_agent::platform::process

// What a test can tell of a child process from /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pelorin_agent::testing {

// Whether it has begun to end: its main thread is in the kernel's exit, or it is gone. How long
// the system then takes to take a process down is its own (a large one, on a busy core, takes
// as long after a SIGKILL): a program's part ends there.
inline bool process_ending(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) return true;
    // The fields after the name, which ends with the last ')': state, ppid, pgrp, session, tty,
    // tpgid, then the flags.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string field;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) rest >> field;
    rest >> flags;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    return (flags & kExiting) != 0;
}

// Whether `signal` waits to be taken, by the process or one of its threads: false once its
// handler has run (or the process is gone).
inline bool signal_pending(pid_t pid, int signal) {
    const auto waits = [signal](const std::string& status) {
        std::ifstream in(status);
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
                if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) return true;
        return false;
    };
    const std::string proc = "/proc/" + std::to_string(pid);
    if (waits(proc + "/status")) return true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec))
        if (waits(task.path() / "status")) return true;
    return false;
}

// Whether one of its threads waits in a write to a full pipe.
inline bool writing_to_a_full_pipe(pid_t pid) {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "wchan");
        std::string where;
        // "pipe_write", or "anon_pipe_write" on later kernels.
        if (std::getline(in, where) && where.ends_with("pipe_write")) return true;
    }
    return false;
}

}  // namespace pelorin_agent::testing

// What a test can tell of a child process from /proc.
#pragma once

#include <sys/types.h>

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

}  // namespace pelorin_agent::testing

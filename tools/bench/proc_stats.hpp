// What a running process costs, read from /proc: CPU time, resident and proportional memory, and
// the context switches of all its threads. A voluntary switch is a thread going to sleep, so each
// is one wake-up of the program's own; an involuntary one is the thread pre-empted, mostly by
// other work on the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorin_agent::bench {

struct ProcSample {
    pid_t pid = 0;
    std::string name;           // /proc/PID/comm
    double cpu_seconds = 0;     // utime + stime of every thread, ended ones included
    std::uint64_t rss_kib = 0;  // VmRSS
    std::uint64_t pss_kib = 0;  // Pss of smaps_rollup
    std::uint64_t uss_kib = 0;  // Private_Clean + Private_Dirty: its pages no other maps
    // Summed over the live threads.
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
    int threads = 0;
    struct Thread {
        pid_t tid = 0;
        std::string name;
        std::uint64_t voluntary = 0;
        std::uint64_t involuntary = 0;
    };
    std::vector<Thread> per_thread{};
};

// None once the process is gone (or is a zombie).
std::optional<ProcSample> sample_process(pid_t pid);

// The process and every live process below it, parent before child.
std::vector<pid_t> process_tree(pid_t root);

// The change over a window of the figures of one set of processes.
struct Usage {
    double seconds = 0;               // length of the window
    double cpu_percent = 0;           // of one core
    double voluntary_per_second = 0;  // wake-ups
    double involuntary_per_second = 0;
    std::uint64_t rss_kib = 0;  // at the end of the window
    std::uint64_t pss_kib = 0;
    std::uint64_t uss_kib = 0;
};

// Sums the samples of the processes found at both ends of the window (by pid).
Usage usage_between(const std::vector<ProcSample>& start, const std::vector<ProcSample>& end,
                    double seconds);

// The resident pages of the processes, each physical page counted once: what they hold
// together, whoever else maps the same files (PSS shares those pages with every process that
// maps them, so it drops while other programs use the same libraries). None without the right
// to read page frame numbers (root).
std::optional<std::uint64_t> unique_resident_kib(const std::vector<pid_t>& pids);

// Each live thread's context switches a second over the window, most wake-ups first. A thread
// started during the window counts from zero; one that ended takes its switches with it (an
// undercount the thread list cannot avoid). `start` is the process's sample at the beginning, if it
// had one.
struct ThreadRate {
    std::string thread;  // "name tid"
    double voluntary_per_second = 0;
    double involuntary_per_second = 0;
};
std::vector<ThreadRate> thread_wakeups(const ProcSample* start, const ProcSample& end,
                                       double seconds);

// Samples every process of the list that is still there.
std::vector<ProcSample> sample_all(const std::vector<pid_t>& pids);

}  // namespace pelorin_agent::bench

#include "proc_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <unordered_set>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

namespace pelorin_agent::bench {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::uint64_t to_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The number after "Name:" in a file of "Name: value" lines.
std::optional<std::uint64_t> field(const std::string& text, std::string_view name) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line(text.data() + at, end - at);
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
            return to_number(line.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

// The fields of /proc/PID/stat after the command name, which may itself hold blanks and ")".
std::vector<std::string_view> stat_fields(const std::string& stat) {
    std::vector<std::string_view> fields;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return fields;  // fields[0] is the state (field 3 of proc(5))
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::optional<ProcSample> sample_process(pid_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    const auto stat = read_text(dir / "stat");
    const auto status = read_text(dir / "status");
    if (!stat || !status) return std::nullopt;
    const auto fields = stat_fields(*stat);
    if (fields.size() < 13 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;

    ProcSample s;
    s.pid = pid;
    s.name = trimmed(read_text(dir / "comm").value_or(""));
    static const double ticks = double(sysconf(_SC_CLK_TCK));
    s.cpu_seconds = double(to_number(fields[11]) + to_number(fields[12])) / ticks;
    s.rss_kib = field(*status, "VmRSS").value_or(0);
    s.threads = int(field(*status, "Threads").value_or(0));
    if (const auto rollup = read_text(dir / "smaps_rollup")) {
        s.pss_kib = field(*rollup, "Pss").value_or(0);
        s.uss_kib = field(*rollup, "Private_Clean").value_or(0) +
                    field(*rollup, "Private_Dirty").value_or(0);
    }

    std::error_code ec;
    for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
        const auto text = read_text(task.path() / "status");
        if (!text) continue;  // the thread ended meanwhile
        const ProcSample::Thread thread{pid_t(to_number(task.path().filename().string())),
                                        trimmed(read_text(task.path() / "comm").value_or("")),
                                        field(*text, "voluntary_ctxt_switches").value_or(0),
                                        field(*text, "nonvoluntary_ctxt_switches").value_or(0)};
        s.voluntary += thread.voluntary;
        s.involuntary += thread.involuntary;
        s.per_thread.push_back(thread);
    }
    return s;
}

std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto stat = read_text(entry.path() / "stat");
        if (!stat) continue;
        const auto fields = stat_fields(*stat);
        if (fields.size() < 2) continue;
        children.emplace(pid_t(to_number(fields[1])), pid_t(to_number(name)));
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    return tree;
}

std::optional<std::uint64_t> unique_resident_kib(const std::vector<pid_t>& pids) {
    std::unordered_set<std::uint64_t> frames;
    const long page = sysconf(_SC_PAGESIZE);
    bool any_frame = false;
    // Page table entries read at a time: a mapping can span terabytes (a sanitizer's shadow).
    constexpr std::uint64_t kChunk = 1 << 16;
    std::vector<std::uint64_t> entries(kChunk);
    for (pid_t pid : pids) {
        const fs::path dir = fs::path("/proc") / std::to_string(pid);
        // smaps, not maps: only the mappings with resident pages are worth reading.
        const auto smaps = read_text(dir / "smaps");
        const int fd = open((dir / "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (!smaps || fd < 0) {
            if (fd >= 0) close(fd);
            continue;
        }
        std::istringstream lines(*smaps);
        std::string line;
        std::uint64_t from = 0, to = 0;
        while (std::getline(lines, line)) {
            std::uint64_t a = 0, b = 0;
            // A mapping's first line: "from-to perms offset device inode path".
            if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &a, &b) == 2) {
                from = a, to = b;
                if (line.find("[vsyscall]") != std::string::npos) from = to = 0;
                continue;
            }
            if (!line.starts_with("Rss:") || to <= from || to_number(line.substr(4)) == 0) continue;
            for (std::uint64_t page_at = from / std::uint64_t(page);
                 page_at < to / std::uint64_t(page); page_at += kChunk) {
                const std::uint64_t count = std::min(kChunk, to / std::uint64_t(page) - page_at);
                const ssize_t n = pread(fd, entries.data(), count * 8, off_t(page_at * 8));
                for (ssize_t i = 0; i < n / 8; ++i) {
                    const std::uint64_t e = entries[std::size_t(i)];
                    if (!(e >> 63)) continue;  // not present
                    const std::uint64_t frame = e & ((1ull << 55) - 1);
                    if (frame == 0) continue;  // hidden from us
                    any_frame = true;
                    frames.insert(frame);
                }
            }
        }
        close(fd);
    }
    if (!any_frame) return std::nullopt;
    return std::uint64_t(frames.size()) * std::uint64_t(page) / 1024;
}

std::vector<ProcSample> sample_all(const std::vector<pid_t>& pids) {
    std::vector<ProcSample> out;
    for (pid_t pid : pids)
        if (auto s = sample_process(pid)) out.push_back(std::move(*s));
    return out;
}

std::vector<ThreadRate> thread_wakeups(const ProcSample* start, const ProcSample& end,
                                       double seconds) {
    std::vector<ThreadRate> rates;
    if (seconds <= 0) return rates;
    for (const auto& t : end.per_thread) {
        const ProcSample::Thread* was = nullptr;
        if (start)
            for (const auto& b : start->per_thread)
                if (b.tid == t.tid) was = &b;
        const auto since = [](std::uint64_t now, std::uint64_t then) {
            return now > then ? double(now - then) : 0.0;
        };
        const double voluntary = since(t.voluntary, was ? was->voluntary : 0);
        const double involuntary = since(t.involuntary, was ? was->involuntary : 0);
        if (voluntary > 0 || involuntary > 0)
            rates.push_back(
                {t.name + " " + std::to_string(t.tid), voluntary / seconds, involuntary / seconds});
    }
    std::sort(rates.begin(), rates.end(), [](const ThreadRate& a, const ThreadRate& b) {
        return a.voluntary_per_second > b.voluntary_per_second;
    });
    return rates;
}

Usage usage_between(const std::vector<ProcSample>& start, const std::vector<ProcSample>& end,
                    double seconds) {
    Usage u;
    u.seconds = seconds;
    double cpu = 0;
    double voluntary = 0;
    double involuntary = 0;
    for (const ProcSample& last : end) {
        u.rss_kib += last.rss_kib;
        u.pss_kib += last.pss_kib;
        u.uss_kib += last.uss_kib;
        const auto first = std::find_if(start.begin(), start.end(),
                                        [&](const ProcSample& s) { return s.pid == last.pid; });
        if (first == start.end()) continue;
        cpu += last.cpu_seconds - first->cpu_seconds;
        for (const ThreadRate& t : thread_wakeups(&*first, last, seconds)) {
            voluntary += t.voluntary_per_second * seconds;
            involuntary += t.involuntary_per_second * seconds;
        }
    }
    if (seconds > 0) {
        u.cpu_percent = 100.0 * cpu / seconds;
        u.voluntary_per_second = voluntary / seconds;
        u.involuntary_per_second = involuntary / seconds;
    }
    return u;
}

}  // namespace pelorin_agent::bench

// pelorin-lock-holder write DB | flock FILE | try-write DB | try-flock FILE: another process on
// the agent's files. "write" takes the database's write lock (BEGIN IMMEDIATE: readers go on) and
// "flock" an exclusive lock on FILE; each prints "held" (or "failed: ..."), keeps the lock until
// its standard input ends, then lets go and exits. "try-write" and "try-flock" ask for the lock
// once without waiting, print "ok" or "locked" and exit.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void wait_for_end_of_input() {
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

int on_database(const char* path, bool hold) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        say(std::string("failed: ") + sqlite3_errmsg(db));
        return 1;
    }
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (!hold) {
        say(rc == SQLITE_OK ? "ok" : rc == SQLITE_BUSY ? "locked" : sqlite3_errmsg(db));
        sqlite3_close(db);
        return 0;
    }
    if (rc != SQLITE_OK) {
        say(std::string("failed: ") + sqlite3_errmsg(db));
        return 1;
    }
    say("held");
    wait_for_end_of_input();
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

int on_file(const char* path, bool hold) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!hold) {
        say(locked ? "ok" : "locked");
        return 0;
    }
    if (!locked) {
        say("failed: no lock");
        return 1;
    }
    say("held");
    wait_for_end_of_input();
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string what = argv[1];
    if (what == "write") return on_database(argv[2], true);
    if (what == "try-write") return on_database(argv[2], false);
    if (what == "flock") return on_file(argv[2], true);
    if (what == "try-flock") return on_file(argv[2], false);
    return 2;
}

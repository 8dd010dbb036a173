#include "storage/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "storage/consent.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::storage::database {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

Connection open() {
    auto conn = get_connection();
    if (!conn) throw std::runtime_error(conn.error().message());
    return std::move(*conn);
}

void exec(const std::string& sql) {
    auto conn = open();
    auto s = conn.execute(sql.c_str());
    if (!s) throw std::runtime_error(s.error().message() + " in " + sql);
}

int64_t scalar(const std::string& sql) {
    auto conn = open();
    auto stmt = conn.prepare(sql);
    if (!stmt || !stmt->step().value()) throw std::runtime_error("no row for " + sql);
    return stmt->read_int64(0).value();
}

std::vector<std::string> texts(const std::string& sql) {
    auto conn = open();
    auto stmt = conn.prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error().message());
    std::vector<std::string> out;
    while (stmt->step().value()) out.push_back(stmt->read_text(0).value());
    return out;
}

// Collapses blanks and drops those next to punctuation, so only the definitions are compared.
std::string normalized(std::string sql) {
    std::string out;
    for (char c : sql) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
            continue;
        }
        if ((c == ',' || c == '(' || c == ')') && !out.empty() && out.back() == ' ') out.pop_back();
        if (!out.empty() && out.back() == ' ' && out.size() >= 2 &&
            (out[out.size() - 2] == ',' || out[out.size() - 2] == '('))
            out.pop_back();
        out.push_back(c);
    }
    return out;
}

constexpr const char* kOldAppUsage =
    "CREATE TABLE app_usage_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, app_name TEXT NOT "
    "NULL, app_id TEXT NOT NULL, window_title TEXT, category TEXT NOT NULL, start_time DATETIME "
    "NOT NULL, end_time DATETIME, duration_seconds INTEGER NOT NULL DEFAULT 0, is_idle BOOLEAN "
    "NOT NULL DEFAULT 0, is_active BOOLEAN NOT NULL DEFAULT 1, created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP);"
    "CREATE INDEX idx_app_usage_app_name ON app_usage_sessions(app_name);"
    "CREATE INDEX idx_app_usage_start_time ON app_usage_sessions(start_time);"
    "CREATE INDEX idx_app_usage_category ON app_usage_sessions(category);";

void plant_old_app_usage(int rows) {
    exec(kOldAppUsage);
    for (int i = 0; i < rows; ++i) {
        std::string insert =
            "INSERT INTO app_usage_sessions (app_name, app_id, window_title, category, "
            "start_time, end_time, duration_seconds, is_idle, is_active) VALUES ('App";
        insert.append(std::to_string(i))
            .append(
                "', 'com.app', NULL, 'NEUTRAL', '2025-03-04 09:00:00+00:00', "
                "'2025-03-04 09:01:00+00:00', 60, 0, 0)");
        exec(insert);
    }
}

std::vector<std::string> app_usage_indexes() {
    return texts(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
        "'app_usage_sessions' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

const std::vector<std::string> kThreeIndexes = {"idx_app_usage_app_name", "idx_app_usage_category",
                                                "idx_app_usage_start_time"};

TEST(DatabaseLocation, FollowsXdgDataHomeOnlyWhenAbsolute) {
    TempHome home;
    const fs::path root = home.root();
    const fs::path under_home = root / ".local" / "share" / "Pelorin" / "agent.db";
    struct Case {
        const char* xdg;  // nullptr: unset
        fs::path expected;
    } cases[] = {
        {"absolute", home.db_path()},
        {"relative/data", under_home},
        {"", under_home},
        {nullptr, under_home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        if (!c.xdg)
            ::unsetenv("XDG_DATA_HOME");
        else if (std::string(c.xdg) == "absolute")
            ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        else
            ::setenv("XDG_DATA_HOME", c.xdg, 1);
        fs::remove_all(root / "data");
        fs::remove_all(root / ".local");

        auto path = get_db_path();
        ASSERT_TRUE(path) << path.error().message();
        EXPECT_EQ(*path, c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected.parent_path()));
        EXPECT_FALSE(fs::exists(c.expected)) << "the path alone creates no file";

        ASSERT_TRUE(get_connection());
        EXPECT_TRUE(fs::is_regular_file(c.expected));
    }
}

TEST(DatabaseLocation, NoHomeFailsEveryOperationAndCreatesNothing) {
    TempHome home;
    const fs::path cwd = fs::current_path();
    fs::current_path(home.root());
    ::unsetenv("HOME");
    for (const char* xdg : {static_cast<const char*>(nullptr), "relative"}) {
        SCOPED_TRACE(xdg ? xdg : "(unset)");
        if (xdg)
            ::setenv("XDG_DATA_HOME", xdg, 1);
        else
            ::unsetenv("XDG_DATA_HOME");

        std::vector<std::string> errors;
        auto note = [&](const auto& r) { errors.push_back(r ? "ok" : r.error().message()); };
        note(get_db_path());
        note(get_connection());
        note(init());
        note(offline_queue::queue_heartbeat(nullptr));
        note(offline_queue::get_pending_events());
        note(offline_queue::mark_event_failed(1));
        note(work_session::start_session());
        note(work_session::is_session_active());
        note(work_session::get_today_totals());
        note(consent::save_consent("1.0.0"));
        note(consent::get_consent());
        for (const auto& e : errors) EXPECT_EQ(e, "Failed to get data directory");
        EXPECT_TRUE(fs::is_empty(home.root()));
    }
    fs::current_path(cwd);
}

TEST(DatabaseLocation, UnusableDirectoryOrFileGivesTheCause) {
    TempHome home;
    const fs::path blocker = home.root() / "file";
    std::ofstream(blocker) << "x";

    ::setenv("XDG_DATA_HOME", (blocker / "data").c_str(), 1);
    auto no_dir = get_connection();
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().kind(), ErrorKind::Io);
    EXPECT_EQ(no_dir.error().message(), std::make_error_code(std::errc::not_a_directory).message());

    ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
    fs::create_directories(home.db_path());  // a directory where the file belongs
    auto no_file = get_connection();
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().kind(), ErrorKind::Database);
    EXPECT_EQ(no_file.error().message(), "unable to open database file");
}

mode_t mode_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 07777;  // no such file: never a mode we expect
    return st.st_mode & 07777;
}

// Sets the process's umask for one test and puts the old one back after.
class Umask {
  public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t old_;
};

// Whatever the umask lets through or takes away, the folder is 0700 and the database 0600, and
// so is its journal while a write is under way; folders made on the way are private too.
TEST(DatabasePrivacy, NewFolderAndFilesArePrivateUnderAnyUmask) {
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        TempHome home;
        const fs::path data = home.root() / "new" / "data";
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        Umask umask(mask);
        ASSERT_TRUE(init());
        const fs::path db = data / "Pelorin" / "agent.db";
        EXPECT_EQ(mode_of(home.root() / "new"), 0700u);
        EXPECT_EQ(mode_of(data), 0700u);
        EXPECT_EQ(mode_of(data / "Pelorin"), 0700u);
        EXPECT_EQ(mode_of(db), 0600u);

        auto conn = open();
        ASSERT_TRUE(conn.execute("BEGIN IMMEDIATE"));
        ASSERT_TRUE(conn.execute("INSERT INTO consent (version) VALUES ('1.0.0')"));
        EXPECT_EQ(mode_of(db.string() + "-journal"), 0600u);
        ASSERT_TRUE(conn.execute("COMMIT"));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM consent"), 1);
    }
}

// A folder or database file that others may read is made private when the database is next
// opened; the folders above ours and a folder that is already private keep their modes.
TEST(DatabasePrivacy, ExistingWideFolderAndFilesAreMadePrivate) {
    TempHome home;
    const fs::path data = home.root() / "data";
    const fs::path dir = data / "Pelorin";
    ASSERT_TRUE(init());
    ASSERT_TRUE(offline_queue::queue_event("idle_start", {{"a", 1}}));
    // As a build that took its modes from the umask left them, and a journal left by a crash.
    std::ofstream(dir / "agent.db-journal");
    struct Wide {
        fs::path path;
        mode_t mode;
    } wide[] = {
        {data, 0777}, {dir, 0755}, {dir / "agent.db", 0644}, {dir / "agent.db-journal", 0666}};
    for (const auto& w : wide) ASSERT_EQ(::chmod(w.path.c_str(), w.mode), 0) << w.path;

    auto conn = open();
    EXPECT_EQ(mode_of(data), 0777u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "agent.db"), 0600u);
    EXPECT_EQ(mode_of(dir / "agent.db-journal"), 0600u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM event_queue"), 1) << "the rows are kept";

    // Private already, if narrower than ours: left as it is.
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    ASSERT_EQ(::chmod((dir / "agent.db").c_str(), 0400), 0);
    EXPECT_TRUE(get_connection());
    EXPECT_EQ(mode_of(dir), 0500u);
    EXPECT_EQ(mode_of(dir / "agent.db"), 0400u);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
}

// A link in the place of our folder, database or journal never has its target's mode changed:
// a linked database is refused (SQLite would keep the history in the target), a linked folder
// is used with its target's mode left alone, a linked journal is left for SQLite to report.
TEST(DatabasePrivacy, LinksInOurPlaceKeepTheirTargetsModes) {
    struct Case {
        const char* name;
        const char* link;  // under the data folder
        bool folder;       // the target is a folder, else a file
        const char* refused;
    };
    const Case cases[] = {
        {"database", "Pelorin/agent.db", false, "Database file is a symbolic link"},
        {"journal", "Pelorin/agent.db-journal", false, nullptr},
        {"write-ahead log", "Pelorin/agent.db-wal", false, nullptr},
        {"shared memory", "Pelorin/agent.db-shm", false, nullptr},
        {"folder", "Pelorin", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const fs::path data = home.root() / "data";
        ASSERT_TRUE(init());
        const fs::path target = home.root() / "elsewhere";
        if (c.folder) {
            fs::create_directory(target);
        } else {
            std::ofstream(target) << "keep";
        }
        ASSERT_EQ(::chmod(target.c_str(), c.folder ? 0755 : 0644), 0);
        fs::remove_all(data / c.link);
        fs::create_symlink(target, data / c.link);

        auto conn = get_connection();
        if (c.refused) {
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error().kind(), ErrorKind::Io);
            EXPECT_EQ(conn.error().message(), c.refused);
        } else {
            ASSERT_TRUE(conn) << conn.error().message();
            (void)conn->execute("INSERT INTO consent (version) VALUES ('1.0.0')");
        }
        EXPECT_EQ(mode_of(target), c.folder ? 0755u : 0644u);
        if (c.folder) {
            EXPECT_EQ(mode_of(target / "agent.db"), 0600u);
        } else {
            std::ifstream kept(target);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
        }
    }
}

// A link in the database's place that leads nowhere is refused too: no file is made at its end.
TEST(DatabasePrivacy, DanglingLinkInTheDatabasesPlaceIsRefused) {
    TempHome home;
    ASSERT_TRUE(init());
    const fs::path target = home.root() / "nowhere.db";
    fs::remove(home.db_path());
    fs::create_symlink(target, home.db_path());
    auto conn = get_connection();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "Database file is a symbolic link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

// A link put in the database's place after every check of ours, right before SQLite opens the
// file, is refused by SQLite's own open: nothing is read from or written to its target.
TEST(DatabasePrivacy, LinkPutInRightBeforeTheOpenIsRefused) {
    struct Case {
        const char* name;
        bool target_exists;  // an empty file, else nothing
    };
    for (const Case& c : {Case{"to an empty file", true}, Case{"to nothing", false}}) {
        SCOPED_TRACE(c.name);
        TempHome home;
        ASSERT_TRUE(init());
        const fs::path target = home.root() / "elsewhere.db";
        if (c.target_exists) std::ofstream{target};
        set_before_open_for_testing([&](const fs::path& db) {
            fs::remove(db);
            fs::create_symlink(target, db);
        });
        const Status done = init();
        set_before_open_for_testing({});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), ErrorKind::Io);
        EXPECT_EQ(done.error().message(), "Database file is a symbolic link");
        if (c.target_exists) {
            EXPECT_EQ(fs::file_size(target), 0u);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        EXPECT_FALSE(fs::exists(target.string() + "-journal"));
    }
}

// Folders above ours behind links of the user's (a data folder on another disk) are followed.
TEST(DatabasePrivacy, DataFolderBehindALinkIsUsed) {
    TempHome home;
    const fs::path disk = home.root() / "disk";
    fs::create_directory(disk);
    fs::create_symlink(disk, home.root() / "data");
    const Status done = init();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(disk / "Pelorin" / "agent.db")));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM work_sessions"), 0);
}

TEST(DatabaseConnection, WaitsFiveSecondsAndReportsExtendedCodes) {
    TempHome home;
    ASSERT_TRUE(init());
    auto conn = open();
    EXPECT_EQ(scalar("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(texts("PRAGMA journal_mode"), std::vector<std::string>{"delete"});

    auto missing_version = conn.execute("INSERT INTO consent (id) VALUES (1)");
    ASSERT_FALSE(missing_version);
    EXPECT_EQ(missing_version.error().sqlite_code(), SQLITE_CONSTRAINT_NOTNULL);
}

TEST(DatabaseConnection, StatementWaitsOutAWriteLockHeldForASecond) {
    TempHome home;
    ASSERT_TRUE(init());
    std::promise<void> locked, asking;
    std::atomic<bool> releasing = false;
    std::thread holder([&] {
        auto conn = open();
        if (!conn.execute("BEGIN IMMEDIATE")) std::abort();
        locked.set_value();
        // The second counts from the statement's start, however late this thread or the
        // statement comes to run.
        asking.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        releasing = true;
        if (!conn.execute("COMMIT")) std::abort();
    });
    locked.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    asking.set_value();
    const auto stored = offline_queue::queue_event("idle_start", {{"a", 1}});
    const auto waited = std::chrono::steady_clock::now() - start;
    const bool after_the_release = releasing;
    holder.join();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(after_the_release);
    EXPECT_GE(waited, std::chrono::milliseconds(800));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM event_queue"), 1);
}

// Closing any descriptor of the database drops every POSIX lock this process holds on it,
// SQLite's own included. While one connection holds the write lock, another process stays out
// however many connections this one opens, also where the files' modes are set on the way.
TEST(DatabaseConnection, OpeningConnectionsKeepsTheLocksOfTheOthers) {
    TempHome home;
    ASSERT_TRUE(init());
    const fs::path db = home.db_path();
    auto holder = open();
    ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(holder.execute("INSERT INTO consent (version) VALUES ('1.0.0')"));
    ASSERT_EQ(testing::try_write_elsewhere(db), "locked");
    struct Case {
        const char* label;
        std::function<void()> before;
    } cases[] = {
        {"private files", [] {}},
        {"a wide database file", [&] { ASSERT_EQ(::chmod(db.c_str(), 0644), 0); }},
        {"a wide journal",
         [&] { ASSERT_EQ(::chmod((db.string() + "-journal").c_str(), 0666), 0); }},
    };
    std::vector<Connection> more;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.before();
        for (int n = 0; n < 3; ++n) {
            more.push_back(open());
            auto read = more.back().prepare("SELECT COUNT(*) FROM consent");
            ASSERT_TRUE(read);
            EXPECT_TRUE(read->step().value());
        }
        EXPECT_EQ(testing::try_write_elsewhere(db), "locked");
        EXPECT_EQ(mode_of(db), 0600u);
        EXPECT_EQ(mode_of(db.string() + "-journal"), 0600u);
    }
    ASSERT_TRUE(holder.execute("COMMIT"));
    EXPECT_EQ(testing::try_write_elsewhere(db), "ok");
}

TEST(DatabaseSchema, InitCreatesExactlyTheFiveTables) {
    TempHome home;
    ASSERT_TRUE(init());

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"app_usage_sessions",
         "CREATE TABLE app_usage_sessions(id INTEGER PRIMARY KEY AUTOINCREMENT,app_name TEXT NOT "
         "NULL,app_id TEXT NOT NULL,window_title TEXT,category TEXT NOT NULL,start_time DATETIME "
         "NOT NULL,end_time DATETIME,duration_seconds INTEGER NOT NULL DEFAULT 0,is_idle BOOLEAN "
         "NOT NULL DEFAULT 0,is_active BOOLEAN NOT NULL DEFAULT 1,synced BOOLEAN NOT NULL "
         "DEFAULT 0,created_at DATETIME DEFAULT CURRENT_TIMESTAMP)"},
        {"consent",
         "CREATE TABLE consent(id INTEGER PRIMARY KEY,accepted BOOLEAN NOT NULL DEFAULT "
         "0,version TEXT NOT NULL,accepted_at DATETIME,created_at DATETIME DEFAULT "
         "CURRENT_TIMESTAMP)"},
        {"event_queue",
         "CREATE TABLE event_queue(id INTEGER PRIMARY KEY AUTOINCREMENT,event_type TEXT NOT "
         "NULL,event_data TEXT NOT NULL,timestamp DATETIME NOT NULL,processed BOOLEAN NOT NULL "
         "DEFAULT 0,retry_count INTEGER NOT NULL DEFAULT 0,max_retries INTEGER NOT NULL DEFAULT "
         "3,created_at DATETIME DEFAULT CURRENT_TIMESTAMP)"},
        {"heartbeat_queue",
         "CREATE TABLE heartbeat_queue(id INTEGER PRIMARY KEY AUTOINCREMENT,heartbeat_data TEXT "
         "NOT NULL,timestamp DATETIME NOT NULL,processed BOOLEAN NOT NULL DEFAULT 0,retry_count "
         "INTEGER NOT NULL DEFAULT 0,max_retries INTEGER NOT NULL DEFAULT 3,created_at DATETIME "
         "DEFAULT CURRENT_TIMESTAMP)"},
        {"work_sessions",
         "CREATE TABLE work_sessions(id INTEGER PRIMARY KEY AUTOINCREMENT,started_at DATETIME "
         "NOT NULL,ended_at DATETIME,is_active BOOLEAN NOT NULL DEFAULT 1,created_at DATETIME "
         "DEFAULT CURRENT_TIMESTAMP)"},
    };
    auto conn = open();
    auto stmt = conn.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' "
        "ORDER BY name");
    ASSERT_TRUE(stmt);
    std::vector<std::pair<std::string, std::string>> found;
    while (stmt->step().value())
        found.emplace_back(stmt->read_text(0).value(), normalized(stmt->read_text(1).value()));
    EXPECT_EQ(found, expected);
    // Besides the tables only the indexes of the queues' pending rows.
    EXPECT_EQ(texts("SELECT name FROM sqlite_master WHERE type <> 'table' AND sql IS NOT NULL "
                    "ORDER BY name"),
              (std::vector<std::string>{"idx_event_queue_pending", "idx_heartbeat_queue_pending"}));

    // The declared defaults are what a bare insert gets.
    exec("INSERT INTO heartbeat_queue (heartbeat_data, timestamp) VALUES ('{}', 't')");
    EXPECT_EQ(texts("SELECT processed || ',' || retry_count || ',' || max_retries || ',' || "
                    "typeof(created_at) FROM heartbeat_queue"),
              std::vector<std::string>{"0,0,3,text"});
}

// The fetches of pending rows read them through the queues' indexes, in order, however many
// rows were sent before: no scan of the table, no sort.
TEST(DatabaseSchema, PendingRowsAreFetchedThroughAnIndex) {
    TempHome home;
    ASSERT_TRUE(init());
    auto conn = open();
    for (const std::string table : {"heartbeat_queue", "event_queue"}) {
        auto plan = conn.prepare("EXPLAIN QUERY PLAN SELECT id FROM " + table +
                                 " WHERE processed = 0 AND retry_count < max_retries ORDER BY "
                                 "timestamp ASC LIMIT 10");
        ASSERT_TRUE(plan);
        std::vector<std::string> steps;
        while (plan->step().value()) steps.push_back(plan->read_text(3).value());
        EXPECT_EQ(steps, std::vector<std::string>{"SCAN " + table + " USING INDEX idx_" + table +
                                                  "_pending"});
    }
}

TEST(DatabaseSchema, InitAgainKeepsEveryRowAndIndex) {
    TempHome home;
    ASSERT_TRUE(init());
    exec("INSERT INTO consent (id, accepted, version) VALUES (1, 1, '1.0.0')");
    exec("INSERT INTO event_queue (event_type, event_data, timestamp) VALUES ('e', '{}', 't')");
    exec("INSERT INTO heartbeat_queue (heartbeat_data, timestamp) VALUES ('{}', 't')");
    exec("INSERT INTO work_sessions (started_at) VALUES ('t')");
    exec(
        "INSERT INTO app_usage_sessions (app_name, app_id, category, start_time, synced) "
        "VALUES ('A', 'a', 'NEUTRAL', 't', 1)");
    exec(
        "CREATE INDEX idx_app_usage_app_name ON app_usage_sessions(app_name);"
        "CREATE INDEX idx_app_usage_start_time ON app_usage_sessions(start_time);"
        "CREATE INDEX idx_app_usage_category ON app_usage_sessions(category);");

    ASSERT_TRUE(init());
    ASSERT_TRUE(init());
    for (const char* table :
         {"consent", "event_queue", "heartbeat_queue", "work_sessions", "app_usage_sessions"})
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
    EXPECT_EQ(scalar("SELECT synced FROM app_usage_sessions"), 1);
    EXPECT_EQ(app_usage_indexes(), kThreeIndexes);
}

TEST(DatabaseSchema, InitBringsTheOlderAppUsageLayoutUpToDate) {
    TempHome home;
    plant_old_app_usage(3);

    ASSERT_TRUE(init());
    EXPECT_EQ(texts("SELECT name FROM pragma_table_info('app_usage_sessions') ORDER BY cid"),
              (std::vector<std::string>{"id", "app_name", "app_id", "window_title", "category",
                                        "start_time", "end_time", "duration_seconds", "is_idle",
                                        "is_active", "created_at", "synced"}));
    EXPECT_EQ(texts("SELECT app_name || ',' || duration_seconds || ',' || synced FROM "
                    "app_usage_sessions ORDER BY id"),
              (std::vector<std::string>{"App0,60,0", "App1,60,0", "App2,60,0"}));
    EXPECT_EQ(app_usage_indexes(), kThreeIndexes);
    // The tracker's insert names the new column.
    exec(
        "INSERT INTO app_usage_sessions (app_name, app_id, category, start_time, synced) "
        "VALUES ('B', 'b', 'NEUTRAL', 't', 0)");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM work_sessions"), 0) << "the later tables exist";
}

TEST(DatabaseSchema, InitFromEightThreadsAtOnce) {
    for (bool old_layout : {false, true}) {
        SCOPED_TRACE(old_layout ? "older app usage layout" : "fresh file");
        TempHome home;
        if (old_layout) plant_old_app_usage(5);

        std::vector<std::string> outcomes(8);
        std::promise<void> go;
        std::shared_future<void> ready = go.get_future().share();
        std::vector<std::thread> threads;
        for (size_t i = 0; i < outcomes.size(); ++i)
            threads.emplace_back([&, i] {
                ready.wait();
                auto s = init();
                outcomes[i] = s ? "ok" : s.error().message();
            });
        go.set_value();
        for (auto& t : threads) t.join();

        for (const auto& o : outcomes) EXPECT_EQ(o, "ok");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name <> "
                         "'sqlite_sequence'"),
                  5);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('app_usage_sessions') WHERE "
                         "name = 'synced'"),
                  1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_usage_sessions"), old_layout ? 5 : 0);
        if (old_layout) {
            EXPECT_EQ(app_usage_indexes(), kThreeIndexes);
        }
    }
}

TEST(DatabaseSchema, OperationsBeforeInitReportTheMissingTable) {
    TempHome home;
    auto queued = offline_queue::queue_heartbeat({{"a", 1}});
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().message(), "no such table: heartbeat_queue");
    auto session = work_session::start_session();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "no such table: work_sessions");
    auto consent = consent::get_consent();
    ASSERT_FALSE(consent);
    EXPECT_EQ(consent.error().message(), "no such table: consent");
    EXPECT_TRUE(fs::is_regular_file(home.db_path())) << "the first connection makes the file";
}

}  // namespace
}  // namespace pelorin_agent::storage::database

#include "storage/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include "utils/runtime.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::storage::database {
namespace {

constexpr const char* kCreateConsent =
    "CREATE TABLE IF NOT EXISTS consent ("
    "id INTEGER PRIMARY KEY, "
    "accepted BOOLEAN NOT NULL DEFAULT 0, "
    "version TEXT NOT NULL, "
    "accepted_at DATETIME, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

constexpr const char* kCreateEventQueue =
    "CREATE TABLE IF NOT EXISTS event_queue ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "event_type TEXT NOT NULL, "
    "event_data TEXT NOT NULL, "
    "timestamp DATETIME NOT NULL, "
    "processed BOOLEAN NOT NULL DEFAULT 0, "
    "retry_count INTEGER NOT NULL DEFAULT 0, "
    "max_retries INTEGER NOT NULL DEFAULT 3, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

constexpr const char* kCreateHeartbeatQueue =
    "CREATE TABLE IF NOT EXISTS heartbeat_queue ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "heartbeat_data TEXT NOT NULL, "
    "timestamp DATETIME NOT NULL, "
    "processed BOOLEAN NOT NULL DEFAULT 0, "
    "retry_count INTEGER NOT NULL DEFAULT 0, "
    "max_retries INTEGER NOT NULL DEFAULT 3, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

constexpr const char* kCreateAppUsage =
    "CREATE TABLE IF NOT EXISTS app_usage_sessions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "app_name TEXT NOT NULL, "
    "app_id TEXT NOT NULL, "
    "window_title TEXT, "
    "category TEXT NOT NULL, "
    "start_time DATETIME NOT NULL, "
    "end_time DATETIME, "
    "duration_seconds INTEGER NOT NULL DEFAULT 0, "
    "is_idle BOOLEAN NOT NULL DEFAULT 0, "
    "is_active BOOLEAN NOT NULL DEFAULT 1, "
    "synced BOOLEAN NOT NULL DEFAULT 0, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

constexpr const char* kAddSynced =
    "ALTER TABLE app_usage_sessions ADD COLUMN synced BOOLEAN NOT NULL DEFAULT 0";

constexpr const char* kCreateWorkSessions =
    "CREATE TABLE IF NOT EXISTS work_sessions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "started_at DATETIME NOT NULL, "
    "ended_at DATETIME, "
    "is_active BOOLEAN NOT NULL DEFAULT 1, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

// The queues keep every row they were ever given, so finding the few pending ones must not read
// them all: partial indexes of exactly the rows the fetches ask for, in the order they want.
constexpr const char* kIndexPendingHeartbeats =
    "CREATE INDEX IF NOT EXISTS idx_heartbeat_queue_pending ON heartbeat_queue(timestamp) "
    "WHERE processed = 0 AND retry_count < max_retries";
constexpr const char* kIndexPendingEvents =
    "CREATE INDEX IF NOT EXISTS idx_event_queue_pending ON event_queue(timestamp) "
    "WHERE processed = 0 AND retry_count < max_retries";

Error sqlite_error(sqlite3* db, int code) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error::database(message ? message : sqlite3_errstr(code),
                           db ? sqlite3_extended_errcode(db) : code);
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

Result<bool> has_synced_column(Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT 1 FROM pragma_table_info('app_usage_sessions') "
        "WHERE name = 'synced'");
    if (!stmt) return stmt.error();
    return stmt->step();
}

// Brings a table of the older eleven-column layout to the current one. ALTER TABLE keeps the
// rows and the indexes; a second init that won the race leaves nothing to do.
Status ensure_synced_column(Connection& conn) {
    auto has = has_synced_column(conn);
    if (!has) return has.error();
    if (*has) return {};
    if (auto added = conn.execute(kAddSynced); !added) {
        auto again = has_synced_column(conn);
        if (again && *again) return {};
        return added;
    }
    return {};
}

// The usage history is nobody else's business: the folder is 0700 and the files 0600, whatever
// the umask, and a folder or file that group or others have any access to is made private.
// Modes are set only through a descriptor of the thing itself, opened without following a link:
// a link put in the place of our folder or file never has its target's mode changed.
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kOthersBits = 077;

Error io_error(int code) {
    return Error(std::error_code(code, std::generic_category()).message(), ErrorKind::Io);
}

class OpenFile {
  public:
    // What is at `path` itself, never a link's target; a FIFO does not block the open.
    explicit OpenFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {}
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // Hands the descriptor to the caller.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Gives an open folder or file `mode`: always when `made_here` (the umask may have taken bits
// of ours away), else only when group or others have any access to it. `kind` is the file
// type it must be; anything else is no error and left alone.
Status set_private_mode(const OpenFile& file, mode_t kind, mode_t mode, bool made_here) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return io_error(errno);
    if ((st.st_mode & S_IFMT) != kind) return {};
    if (!made_here && !(st.st_mode & kOthersBits)) return {};
    if (::fchmod(file.fd(), mode) != 0) return io_error(errno);
    return {};
}

// Creates a folder 0700. Whether it was made here; an existing folder is no error.
Result<bool> make_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), kPrivateDir) != 0) {
        if (errno == EEXIST) return false;
        return io_error(errno);
    }
    const OpenFile made(dir);
    if (made.fd() < 0) return io_error(errno);
    if (auto set = set_private_mode(made, S_IFDIR, kPrivateDir, true); !set) return set.error();
    return true;
}

// Creates each missing folder of `dir` 0700, as the XDG base directory rules ask; folders that
// exist keep their modes.
Status make_missing_dirs(const std::filesystem::path& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return io_error(ENOTDIR);
        return {};
    }
    if (errno != ENOENT) return io_error(errno);
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = make_missing_dirs(dir.parent_path()); !made) return made;
    }
    if (auto made = make_dir(dir); !made) return made.error();
    return {};
}

// Our own folder: created 0700, or made 0700 when group or others have any access to it. A
// link in its place is followed by SQLite like any folder above it, but its target's mode is
// its owner's: the files in it are private all the same.
Status make_private_dir(const std::filesystem::path& dir) {
    if (auto made = make_missing_dirs(dir.parent_path()); !made) return made;
    auto created = make_dir(dir);
    if (!created) return created.error();
    if (*created) return {};
    const OpenFile existing(dir);
    if (existing.fd() < 0) {
        // A link, or a folder we may not read: its mode is not ours to set.
        if (errno == ELOOP || errno == EACCES) return {};
        return io_error(errno);
    }
    struct stat st;
    if (::fstat(existing.fd(), &st) != 0) return io_error(errno);
    if (!S_ISDIR(st.st_mode)) return io_error(ENOTDIR);
    return set_private_mode(existing, S_IFDIR, kPrivateDir, false);
}

// SQLite creates a database with 0644 less the umask and gives its journals the database's
// mode, so a database file made 0600 before SQLite opens it keeps the journals private too.
// Once the file exists, a connection of this process may hold SQLite's locks on it, and closing
// any descriptor of it would drop them all: an existing file and its journals are made private
// by name only, never through a link (glibc takes an O_PATH descriptor there, whose close
// drops no lock). A file made here is new: no connection has it open.
Status make_database_files_private(const std::filesystem::path& db) {
    const OpenFile created(
        ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
    if (created.fd() >= 0) return set_private_mode(created, S_IFREG, kPrivateFile, true);
    if (errno != EEXIST) return {};  // SQLite's own open reports why the file cannot be made
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string name = db.string() + suffix;
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0) continue;  // missing, or for SQLite to report
        if (!S_ISREG(st.st_mode) || !(st.st_mode & kOthersBits)) continue;
        if (::fchmodat(AT_FDCWD, name.c_str(), kPrivateFile, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno != ENOENT && errno != EOPNOTSUPP)
            return io_error(errno);
    }
    return {};
}

// Tests put a link in place between the checks above and SQLite's open.
std::function<void(const std::filesystem::path&)> g_before_open;

}  // namespace

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    sqlite3_close_v2(db_);
}

Error Connection::last_error() const {
    return sqlite_error(db_, sqlite3_errcode(db_));
}

Status Connection::execute(const char* sql) {
    utils::runtime::BlockingCall blocking;  // SQLite waits out another connection's lock
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    utils::runtime::BlockingCall blocking;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return sqlite_error(db_, rc);
    }
    return Statement(db_, stmt);
}

Error Statement::error_from(int code) const {
    return sqlite_error(db_, code);
}

Status Statement::bind(int index, std::string_view text) {
    const int rc =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return error_from(rc);
    return {};
}

Status Statement::bind(int index, int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return error_from(rc);
    return {};
}

Status Statement::bind(int index, std::nullopt_t) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return error_from(rc);
    return {};
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
    if (!text) return bind(index, std::nullopt);
    return bind(index, std::string_view(*text));
}

Status Statement::bind(int index, utils::clock::UtcTime time) {
    return bind(index, utils::time_text::format_db(time));
}

Status Statement::bind(int index, const std::optional<utils::clock::UtcTime>& time) {
    if (!time) return bind(index, std::nullopt);
    return bind(index, *time);
}

Result<bool> Statement::step() {
    utils::runtime::BlockingCall blocking;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return error_from(rc);
}

Status Statement::run() {
    while (true) {
        auto row = step();
        if (!row) return row.error();
        if (!*row) return {};
    }
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Error Statement::invalid_column_type(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return Error::database(
        fmt::format("Invalid column type {} at index: {}, name: {}",
                    type_name(sqlite3_column_type(stmt_, column)), column, name ? name : ""),
        SQLITE_MISMATCH);
}

Result<int64_t> Statement::read_int64(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return invalid_column_type(column);
    return int64_t(sqlite3_column_int64(stmt_, column));
}

Result<int32_t> Statement::read_int32(int column) const {
    auto v = read_int64(column);
    if (!v) return v.error();
    if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return Error::database(fmt::format("Integer {} out of range at index {}", *v, column),
                               SQLITE_RANGE);
    return int32_t(*v);
}

Result<bool> Statement::read_bool(int column) const {
    auto v = read_int64(column);
    if (!v) return v.error();
    return *v != 0;
}

Result<std::string> Statement::read_text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return invalid_column_type(column);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(p ? p : "", size_t(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>> Statement::read_optional_text(int column) const {
    if (is_null(column)) return std::optional<std::string>();
    auto t = read_text(column);
    if (!t) return t.error();
    return std::optional<std::string>(std::move(*t));
}

Result<utils::clock::UtcTime> Statement::read_time(int column) const {
    auto t = read_text(column);
    if (!t) return t.error();
    if (auto time = utils::time_text::parse_db(*t)) return *time;
    const char* name = sqlite3_column_name(stmt_, column);
    return Error::database(fmt::format("Conversion error from type Text at index: {}, name: {}: "
                                       "not a date and time",
                                       column, name ? name : ""),
                           SQLITE_MISMATCH);
}

Result<std::optional<utils::clock::UtcTime>> Statement::read_optional_time(int column) const {
    if (is_null(column)) return std::optional<utils::clock::UtcTime>();
    auto t = read_time(column);
    if (!t) return t.error();
    return std::optional<utils::clock::UtcTime>(*t);
}

Result<std::filesystem::path> data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (!home || home[0] == '\0') return Error("Failed to get data directory");
    return std::filesystem::path(home) / ".local" / "share";
}

Result<std::filesystem::path> get_db_path() {
    auto base = data_dir();
    if (!base) return base.error();
    const std::filesystem::path dir = *base / "Pelorin";
    if (auto made = make_private_dir(dir); !made) return made.error();
    return dir / "agent.db";
}

void set_before_open_for_testing(std::function<void(const std::filesystem::path&)> hook) {
    g_before_open = std::move(hook);
}

Result<Connection> get_connection() {
    utils::runtime::BlockingCall blocking;
    auto path = get_db_path();
    if (!path) return path.error();
    if (auto made = make_database_files_private(*path); !made) return made.error();
    // SQLite's no-follow open refuses a link anywhere in the name, and would keep the history
    // in a link's target otherwise; our folder may lie behind links of the user's (a linked home
    // or data folder, or ours linked elsewhere), so SQLite is given the folder's own name, and
    // a link put in the database's place (or anywhere else) from now on is refused.
    std::error_code resolving;
    const std::filesystem::path folder = std::filesystem::canonical(path->parent_path(), resolving);
    if (resolving) return io_error(resolving.value());
    const std::filesystem::path db_file = folder / path->filename();
    if (g_before_open) g_before_open(db_file);
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(db_file.c_str(), &db, flags, nullptr);
    Connection conn(db);  // closes a half-opened handle on every failing road
    if (rc != SQLITE_OK) {
        if (sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK)
            return Error("Database file is a symbolic link", ErrorKind::Io);
        return sqlite_error(db, rc);
    }
    sqlite3_extended_result_codes(db, 1);
    if (const int bt = sqlite3_busy_timeout(db, kBusyTimeoutMs); bt != SQLITE_OK)
        return sqlite_error(db, bt);
    return conn;
}

Status init() {
    auto conn = get_connection();
    if (!conn) return conn.error();
    for (const char* sql :
         {kCreateConsent, kCreateEventQueue, kCreateHeartbeatQueue, kCreateAppUsage}) {
        if (auto s = conn->execute(sql); !s) return s;
    }
    if (auto s = ensure_synced_column(*conn); !s) return s;
    for (const char* sql : {kCreateWorkSessions, kIndexPendingHeartbeats, kIndexPendingEvents}) {
        if (auto s = conn->execute(sql); !s) return s;
    }
    return {};
}

Result<int> open_drain_lock_file() {
    utils::runtime::BlockingCall blocking;
    auto db = get_db_path();
    if (!db) return db.error();
    const std::filesystem::path path = db->parent_path() / kDrainLockFile;
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kPrivateFile);
    const bool made_here = fd >= 0;
    if (!made_here && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
    OpenFile file(fd);
    if (file.fd() < 0) {
        if (errno == ELOOP) return Error("Drain lock file is a symbolic link", ErrorKind::Io);
        return io_error(errno);
    }
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return io_error(errno);
    if (!S_ISREG(st.st_mode)) return Error("Drain lock file is not a regular file", ErrorKind::Io);
    if (auto set = set_private_mode(file, S_IFREG, kPrivateFile, made_here); !set)
        return set.error();
    return file.release();
}

}  // namespace pelorin_agent::storage::database

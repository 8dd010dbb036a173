// The local database file: where it lies, how a connection is opened, the schema, and a thin
// layer over the SQLite C API that turns its failures into the program's Error.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::storage::database {

class Statement;

// One open connection, closed when it goes out of scope. Used by the one operation that
// opened it.
class Connection {
  public:
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs SQL text without parameters (one or more statements).
    Status execute(const char* sql);
    Result<Statement> prepare(std::string_view sql);
    int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    int64_t changes() const { return sqlite3_changes64(db_); }
    // The connection's last failure as the program's error.
    Error last_error() const;
    sqlite3* raw() const { return db_; }

  private:
    sqlite3* db_;
};

// A prepared statement. Parameters are bound by position (1-based, as in "?1").
class Statement {
  public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    Status bind(int index, std::string_view text);
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, int64_t value);
    Status bind(int index, int value) { return bind(index, int64_t(value)); }
    Status bind(int index, bool value) { return bind(index, int64_t(value ? 1 : 0)); }
    Status bind(int index, std::nullopt_t);
    Status bind(int index, const std::optional<std::string>& text);
    // A UTC time in the stored form "%F %T%.f%:z".
    Status bind(int index, utils::clock::UtcTime time);
    Status bind(int index, const std::optional<utils::clock::UtcTime>& time);

    // Binds each argument to ?1, ?2, ... in turn; the first failure is returned.
    template <class... Args>
    Status bind_all(const Args&... args) {
        Status status;
        int index = 0;
        ((status = status ? bind(++index, args) : status), ...);
        return status;
    }

    // One step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end (for statements that return no rows).
    Status run();

    // Typed column reads of the current row; a value of the wrong type is an error naming
    // the column's index and name.
    bool is_null(int column) const;
    Result<int64_t> read_int64(int column) const;
    Result<int32_t> read_int32(int column) const;
    Result<bool> read_bool(int column) const;
    Result<std::string> read_text(int column) const;
    Result<std::optional<std::string>> read_optional_text(int column) const;
    Result<utils::clock::UtcTime> read_time(int column) const;
    Result<std::optional<utils::clock::UtcTime>> read_optional_time(int column) const;

    // "Invalid column type Text at index: 1, name: heartbeat_data"
    Error invalid_column_type(int column) const;

  private:
    Error error_from(int code) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Busy time-out of every connection.
inline constexpr int kBusyTimeoutMs = 5000;

// The directory holding the database file: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; read anew on every call.
Result<std::filesystem::path> data_dir();

// The full path of "agent.db", creating its directory (and parents) first.
Result<std::filesystem::path> get_db_path();

// A new connection to the database file, created when missing; busy time-out 5000 ms. A link in
// the place of the file is refused ("Database file is a symbolic link").
Result<Connection> get_connection();
// Runs `hook` with the file's name right before SQLite opens it (empty: none). Not for use while
// connections are opened.
void set_before_open_for_testing(std::function<void(const std::filesystem::path&)> hook);

// The file beside "agent.db" that the queue's drains lock across every process on this data
// folder, made like the database: folder 0700, file 0600, never through a link, closed on exec.
// Nothing deletes it: a lock file removed while held would let the next drain lock a new file
// beside the holder's. The caller owns the descriptor.
inline constexpr const char* kDrainLockFile = "queue-drain.lock";
Result<int> open_drain_lock_file();

// Creates the five tables when missing, bringing an older application-usage table to the
// current layout; keeps every row. Safe to run any number of times, also concurrently.
Status init();

}  // namespace pelorin_agent::storage::database

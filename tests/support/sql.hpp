// Reading the test's database directly, to check what the code under test stored.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database.hpp"

namespace pelorin_agent::testing {

// Every row of a query, its values joined by "|" (NULL as "NULL").
inline std::vector<std::string> query_rows(const std::string& sql) {
    auto conn = storage::database::get_connection();
    if (!conn) throw std::runtime_error(conn.error().message());
    std::vector<std::string> out;
    char* message = nullptr;
    const int rc = sqlite3_exec(
        conn->raw(), sql.c_str(),
        [](void* rows, int n, char** values, char**) {
            std::string row;
            for (int i = 0; i < n; ++i) {
                if (i) row += '|';
                row += values[i] ? values[i] : "NULL";
            }
            static_cast<std::vector<std::string>*>(rows)->push_back(row);
            return 0;
        },
        &out, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : "";
        sqlite3_free(message);
        throw std::runtime_error(text + " in " + sql);
    }
    return out;
}

}  // namespace pelorin_agent::testing

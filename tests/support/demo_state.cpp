#include "support/demo_state.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "utils/json.hpp"

namespace pelorin_agent::testing {

namespace fs = std::filesystem;
using utils::json::Json;

namespace {

constexpr int kVersion = 1;

Error io_error(std::string_view what) {
    return Error(fmt::format("{}: {}", what, std::strerror(errno)), ErrorKind::Io);
}

// ---- Reading: any field missing or of another type makes the whole record unusable.

Error wrong(std::string_view where, std::string_view expected) {
    return Error::json(fmt::format("{} is not {}", where, expected));
}

Result<std::uint64_t> count_at(const Json& object, const std::string& key, std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
        return wrong(fmt::format("{}.{}", where, key), "a count");
    return it->get<std::uint64_t>();
}

Result<std::string> text_at(const Json& object, const std::string& key, std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return wrong(fmt::format("{}.{}", where, key), "a text");
    return it->get<std::string>();
}

const Json* object_at(const Json& object, const std::string& key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

struct CountField {
    const char* key;
    std::uint64_t DemoCounts::*cell;
};
constexpr CountField kCountFields[] = {
    {"logins", &DemoCounts::logins},         {"registrations", &DemoCounts::registrations},
    {"heartbeats", &DemoCounts::heartbeats}, {"events", &DemoCounts::events},
    {"job_polls", &DemoCounts::job_polls},   {"uploads", &DemoCounts::uploads},
    {"refused", &DemoCounts::refused},       {"requests", &DemoCounts::requests},
};

Result<DemoCounts> read_counts(const Json& record) {
    const Json* counts = object_at(record, "counts");
    if (!counts) return wrong("counts", "an object");
    DemoCounts c;
    for (const CountField& field : kCountFields) {
        auto value = count_at(*counts, field.key, "counts");
        if (!value) return value.error();
        c.*field.cell = *value;
    }
    const Json* by_type = object_at(*counts, "events_by_type");
    if (!by_type) return wrong("counts.events_by_type", "an object");
    for (const auto& [type, n] : by_type->items()) {
        if (!n.is_number_unsigned()) return wrong("counts.events_by_type", "a table of counts");
        c.events_by_type[type] = n.get<std::uint64_t>();
    }
    return c;
}

Status read_employees(const Json& record, DemoRecord* out) {
    const Json* employees = object_at(record, "employees");
    if (!employees) return wrong("employees", "an object");
    for (const auto& [email, id] : employees->items()) {
        if (!id.is_string()) return wrong("employees", "a table of texts");
        out->employees[email] = id.get<std::string>();
    }
    return {};
}

Status read_devices(const Json& record, DemoRecord* out) {
    const Json* devices = object_at(record, "devices");
    if (!devices) return wrong("devices", "an object");
    for (const auto& [digest, entry] : devices->items()) {
        if (!entry.is_object()) return wrong("devices", "a table of objects");
        auto id = text_at(entry, "id", "devices");
        if (!id) return id.error();
        auto employee = text_at(entry, "employee_id", "devices");
        if (!employee) return employee.error();
        auto polls = count_at(entry, "polls", "devices");
        if (!polls) return polls.error();
        if (*polls > std::numeric_limits<unsigned>::max()) return wrong("devices.polls", "a count");
        out->devices[digest] = Device{*id, *employee, static_cast<unsigned>(*polls)};
    }
    return {};
}

Status read_sessions(const Json& record, DemoRecord* out) {
    const Json* sessions = object_at(record, "sessions");
    if (!sessions) return wrong("sessions", "an object");
    for (const auto& [employee, list] : sessions->items()) {
        if (!list.is_array()) return wrong("sessions", "a table of lists");
        auto& kept = out->sessions[employee];
        for (const Json& entry : list) {
            if (!entry.is_object()) return wrong("sessions", "a table of lists of objects");
            auto id = text_at(entry, "id", "sessions");
            if (!id) return id.error();
            auto clock_in = text_at(entry, "clock_in", "sessions");
            if (!clock_in) return clock_in.error();
            const auto out_at = entry.find("clock_out");
            if (out_at == entry.end() || !(out_at->is_null() || out_at->is_string()))
                return wrong("sessions.clock_out", "a text or null");
            kept.push_back(
                {*id, *clock_in,
                 out_at->is_null() ? std::nullopt : std::optional(out_at->get<std::string>())});
        }
    }
    return {};
}

Result<DemoRecord> read_record(const Json& record) {
    if (!record.is_object()) return wrong("the record", "an object");
    const auto version = record.find("version");
    if (version == record.end() || *version != kVersion) return wrong("version", "1");
    DemoRecord out;
    auto next_id = count_at(record, "next_id", "record");
    if (!next_id) return next_id.error();
    out.next_id = *next_id;
    auto counts = read_counts(record);
    if (!counts) return counts.error();
    out.counts = std::move(*counts);
    for (auto read : {read_employees, read_devices, read_sessions})
        if (auto read_part = read(record, &out); !read_part) return read_part.error();
    return out;
}

// ---- Writing.

Json to_json(const DemoRecord& r) {
    Json devices = Json::object();
    for (const auto& [digest, d] : r.devices)
        devices[digest] = {{"id", d.id}, {"employee_id", d.employee_id}, {"polls", d.polls}};
    Json sessions = Json::object();
    for (const auto& [employee, list] : r.sessions) {
        Json kept = Json::array();
        for (const WorkSession& s : list)
            kept.push_back({{"id", s.id},
                            {"clock_in", s.clock_in},
                            {"clock_out", s.clock_out ? Json(*s.clock_out) : Json(nullptr)}});
        sessions[employee] = std::move(kept);
    }
    return {{"version", kVersion},
            {"next_id", r.next_id},
            {"employees", r.employees},
            {"devices", std::move(devices)},
            {"sessions", std::move(sessions)},
            {"counts", demo_counts_json(r.counts)}};
}

// Creates the folder and its missing parents, each 0700; existing ones are left as they are.
Status make_folders(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec)) return {};
    if (auto parent = make_folders(folder.parent_path()); !parent) return parent;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return io_error(fmt::format("cannot create {}", folder.string()));
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error("cannot write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes a temporary file beside `file` and renames it over `file` once it is on the disk, so
// the file holds either the old record or the new one, whole.
Status replace_file(const fs::path& file, std::string_view bytes) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::string partial = (folder / (file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(partial.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return io_error(fmt::format("cannot create a file in {}", folder.string()));
    Status written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = io_error("cannot sync");
    if (::close(fd) != 0 && written) written = io_error("cannot close");
    if (written && ::rename(partial.c_str(), file.c_str()) != 0)
        written = io_error(fmt::format("cannot rename it to {}", file.string()));
    if (!written) {
        ::unlink(partial.c_str());
        return written;
    }
    // The rename itself is on the disk once the folder is.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

Json demo_counts_json(const DemoCounts& counts) {
    Json json = {{"events_by_type", counts.events_by_type}};
    for (const CountField& field : kCountFields) json[field.key] = counts.*field.cell;
    return json;
}

std::optional<fs::path> default_demo_state_file() {
    const fs::path tail = fs::path("pelorin-demo-backend") / "state.json";
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && fs::path(state).is_absolute())
        return fs::path(state) / tail;
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "state" / tail;
    return std::nullopt;
}

std::string token_digest(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Result<std::optional<DemoRecord>> load_demo_state(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<DemoRecord>();
        return io_error("cannot open it");
    }
    struct stat facts {};
    std::string text;
    Status read = {};
    if (::fstat(fd, &facts) != 0) {
        read = io_error("cannot read it");
    } else if (!S_ISREG(facts.st_mode)) {
        read = Error("it is not a file");
    } else if (static_cast<std::uintmax_t>(facts.st_size) > kMaxDemoStateBytes) {
        read = Error(fmt::format("it is larger than {} MiB", kMaxDemoStateBytes >> 20));
    } else {
        // Read to the end, never past the bound, whatever the size said.
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read = io_error("cannot read it");
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            if (text.size() > kMaxDemoStateBytes) {
                read = Error(fmt::format("it is larger than {} MiB", kMaxDemoStateBytes >> 20));
                break;
            }
        }
    }
    ::close(fd);
    if (!read) return read.error();
    auto json = utils::json::parse(text);
    if (!json) return json.error();
    auto record = read_record(*json);
    if (!record) return record.error();
    return std::optional(std::move(*record));
}

Status save_demo_state(const fs::path& file, const DemoRecord& record) {
    if (file.has_parent_path())
        if (auto made = make_folders(file.parent_path()); !made) return made;
    return replace_file(file, utils::json::to_compact(to_json(record)));
}

}  // namespace pelorin_agent::testing

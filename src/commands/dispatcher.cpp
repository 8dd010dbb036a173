#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>

#include "commands/administration.hpp"
#include "commands/auth.hpp"
#include "commands/clock_in_out.hpp"
#include "commands/consent.hpp"
#include "commands/current_app.hpp"
#include "commands/idle.hpp"
#include "commands/job_check.hpp"
#include "commands/manual_app_focus.hpp"
#include "commands/manual_heartbeat.hpp"
#include "commands/permission_commands.hpp"
#include "commands/queue_sync.hpp"
#include "commands/reports.hpp"
#include "commands/rules.hpp"
#include "commands/service_control.hpp"
#include "commands/session_status.hpp"
#include "commands/usage.hpp"
#include "permissions/permissions.hpp"
#include "utils/runtime.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;

// ---- The command table -------------------------------------------------------------------

using CommandTable = std::map<std::string, Handler, std::less<>>;

CommandTable build_table() {
    CommandTable table;
    // One list per group of commands.
    for (CommandList group : {
             current_app_commands(),
             administration_commands(),
             auth_commands(),
             consent_commands(),
             permission_commands(),
             clock_in_out_commands(),
             session_status_commands(),
             manual_heartbeat_commands(),
             manual_app_focus_commands(),
             job_check_commands(),
             queue_sync_commands(),
             service_control_commands(),
             idle_commands(),
             report_commands(),
             rules_commands(),
             usage_commands(),
         })
        for (CommandEntry& entry : group)
            table.insert_or_assign(std::move(entry.name), std::move(entry.handler));
    return table;
}

CommandTable& table() {
    static CommandTable commands = build_table();
    return commands;
}

// ---- Reading LoginRequest ----------------------------------------------------------------

template <class J>
std::string_view kind_of(const J& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "number";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::binary:
            return "bytes";
        case nlohmann::json::value_t::discarded:
            break;
    }
    return "value";
}

constexpr std::string_view kLoginFields[] = {"email", "password", "server_url"};

template <class J>
Result<std::string> read_text(const J& value) {
    if (!value.is_string())
        return Error::json(fmt::format("invalid type: {}, expected a string", kind_of(value)));
    return value.template get<std::string>();
}

LoginRequest complete(std::optional<std::string> (&fields)[3]) {
    return {std::move(*fields[0]), std::move(*fields[1]), std::move(*fields[2])};
}

// Members in their order: (key, value) pairs.
template <class Members>
Result<LoginRequest> read_object(const Members& members) {
    std::optional<std::string> fields[3];
    for (const auto& [key, value] : members) {
        const auto field = std::find(std::begin(kLoginFields), std::end(kLoginFields), key);
        if (field == std::end(kLoginFields)) continue;
        auto& slot = fields[field - std::begin(kLoginFields)];
        if (slot) return Error::json(fmt::format("duplicate field `{}`", *field));
        auto text = read_text(value);
        if (!text) return text.error();
        slot = std::move(*text);
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (!fields[i]) return Error::json(fmt::format("missing field `{}`", kLoginFields[i]));
    return complete(fields);
}

template <class J>
Result<LoginRequest> read_array(const J& array) {
    std::optional<std::string> fields[3];
    for (std::size_t i = 0; i < 3; ++i) {
        if (i >= array.size())
            return Error::json(
                fmt::format("invalid length {}, expected struct LoginRequest with 3 elements", i));
        auto text = read_text(array[i]);
        if (!text) return text.error();
        fields[i] = std::move(*text);
    }
    if (array.size() > 3)
        return Error::json(
            fmt::format("invalid length {}, expected fewer elements in array", array.size()));
    return complete(fields);
}

template <class J>
Result<LoginRequest> read_login(const J& value) {
    if (value.is_object()) return read_object(value.items());
    if (value.is_array()) return read_array(value);
    return Error::json(
        fmt::format("invalid type: {}, expected struct LoginRequest", kind_of(value)));
}

// ---- Arguments ---------------------------------------------------------------------------

template <class T, class Read>
Result<T> argument(const Json& args, std::string_view key, std::string_view command, Read read) {
    const auto prefix = fmt::format("invalid args `{}` for command `{}`: ", key, command);
    if (!args.is_object()) return Error(prefix + "missing required key");
    const auto it = args.find(key);
    if (it == args.end()) return Error(prefix + "missing required key");
    Result<T> value = read(*it);
    if (!value) return Error(prefix + value.error().message());
    return value;
}

// ---- Running one call --------------------------------------------------------------------

Task<void> run_command(Handler handler, Json args, CommandContext context, Reply reply) {
    Result<OrderedJson> answer = Error("");
    try {
        auto task = handler(std::move(args), std::move(context));
        answer = co_await std::move(task);
    } catch (const std::exception& e) {
        answer = Error(std::string("Internal error: ") + e.what());
    } catch (...) {
        answer = Error("Internal error: unknown exception");
    }
    reply(std::move(answer));
}

}  // namespace

std::string_view json_kind(const Json& value) {
    return kind_of(value);
}

Result<LoginRequest> read_login_request(const Json& value) {
    return read_login(value);
}

Result<LoginRequest> read_login_request(const OrderedJson& value) {
    return read_login(value);
}

Result<LoginRequest> read_login_request_members(const Members& members) {
    return read_object(members);
}

Result<std::string> text_argument(const Json& args, std::string_view key,
                                  std::string_view command) {
    return argument<std::string>(args, key, command, [](const Json& v) { return read_text(v); });
}

Result<LoginRequest> login_request_argument(const Json& args, const RepeatedKeys* repeated,
                                            std::string_view key, std::string_view command) {
    return argument<LoginRequest>(args, key, command, [&](const Json& v) {
        if (repeated && v.is_object())
            if (const auto sent = repeated->find(key); sent != repeated->end())
                return read_login_request_members(sent->second);
        return read_login_request(v);
    });
}

bool dispatch_command(std::string name, Json args, CommandContext context, Reply reply) {
    const auto& commands = table();
    const auto it = commands.find(name);
    if (it == commands.end()) return false;
    if (!context.executor) context.executor = utils::runtime::executor();
    auto executor = context.executor;
    auto task = run_command(it->second, std::move(args), std::move(context), std::move(reply));
    utils::async::spawn_detached(executor, std::move(task), "command " + name);
    return true;
}

bool has_command(std::string_view name) {
    return table().contains(name);
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const auto& [name, handler] : table()) names.push_back(name);
    return names;
}

void register_command_for_testing(std::string name, Handler handler) {
    table().insert_or_assign(std::move(name), std::move(handler));
}

Error command_not_found(std::string_view name) {
    return Error(fmt::format("Command {} not found", name));
}

void route_invocation(const permissions::CommandAuthority& authority, Invocation invocation,
                      CommandContext context, Reply reply) {
    if (permissions::is_module_command(invocation.name)) {
        // No module of the shell is built: what the table admits has nobody to run it. The web
        // view carries its window's label.
        auto admitted = permissions::check_module_command(
            authority.table, invocation.name, invocation.window_label, invocation.window_label,
            invocation.origin_is_local);
        if (!admitted)
            reply(admitted.error());
        else
            reply(command_not_found(invocation.name));
        return;
    }
    const std::string name = invocation.name;
    if (!invocation.repeated.empty())
        context.repeated = std::make_shared<const RepeatedKeys>(std::move(invocation.repeated));
    if (!dispatch_command(std::move(invocation.name), std::move(invocation.args),
                          std::move(context), reply))
        reply(command_not_found(name));
}

}  // namespace pelorin_agent::commands

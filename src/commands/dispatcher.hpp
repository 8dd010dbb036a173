// The page's way into the core: commands by exact name, each run as a task of its own that
// answers its call exactly once; the decoding of command arguments; and the routing of one
// invocation between the shell's module commands and the program's commands.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/requests.hpp"
#include "permissions/permissions.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

// The log target of the module's lines.
inline constexpr std::string_view kTarget = "pelorin_agent::commands";

using utils::json::Json;
using utils::json::OrderedJson;

// The argument `request` of `login`.
struct LoginRequest {
    std::string email;
    std::string password;
    std::string server_url;

    bool operator==(const LoginRequest&) const = default;
};

// Reader messages (they never quote a value):
//   "invalid type: <kind>, expected a string"          a field that is not a text
//   "duplicate field `<name>`", "missing field `<name>`"
//   "invalid length <n>, expected struct LoginRequest with 3 elements"
//   "invalid length <n>, expected fewer elements in array"
//   "invalid type: <kind>, expected struct LoginRequest"
Result<LoginRequest> read_login_request(const Json& value);
Result<LoginRequest> read_login_request(const OrderedJson& value);
// The members of an object as sent, a repeated key included (a parsed object keeps only the
// last of a repeated key).
Result<LoginRequest> read_login_request_members(const Members& members);

// "null", "boolean", "number", "string", "array", "object".
std::string_view json_kind(const Json& value);

// Argument texts:
//   "invalid args `<key>` for command `<command>`: missing required key"
//   "invalid args `<key>` for command `<command>`: " + the reader's message
// An argument object that is not an object has no keys. An object argument that the call's
// message sent with a repeated key is read from its members as sent (`repeated`; null: none).
Result<std::string> text_argument(const Json& args, std::string_view key, std::string_view command);
Result<LoginRequest> login_request_argument(const Json& args, const RepeatedKeys* repeated,
                                            std::string_view key, std::string_view command);

// What a command runs with besides the arguments object.
struct CommandContext {
    // The one AppState of the process.
    storage::AppStateHandle state;
    // Where the command's task runs.
    boost::asio::any_io_executor executor;
    // The call's argument objects that its message sent with a repeated key; null: none.
    std::shared_ptr<const RepeatedKeys> repeated = nullptr;
};

// Takes exactly one answer: the command's value, or its error text as the error's message.
using Reply = std::function<void(Result<OrderedJson>)>;

// A command: decodes its arguments, runs, gives its value as JSON (null when it has none).
using Handler =
    std::function<utils::async::Task<Result<OrderedJson>>(Json args, CommandContext context)>;

// A command's value or error text as its answer.
template <class T>
Result<OrderedJson> to_answer(Result<T> result) {
    if (!result) return result.error();
    return OrderedJson(std::move(*result));
}

// A command under the name the page calls. Each group of commands gives its list; the table is
// their union.
struct CommandEntry {
    std::string name;
    Handler handler;
};
using CommandList = std::vector<CommandEntry>;

// Starts the command named `name` (exact bytes) on the context's executor and returns true at
// once; its task answers through `reply`, also when it throws ("Internal error: " + what()).
// An unknown name returns false and `reply` is never called.
bool dispatch_command(std::string name, Json args, CommandContext context, Reply reply);

// Whether a command of that name exists.
bool has_command(std::string_view name);
// The names in the table, sorted.
std::vector<std::string> command_names();

// Adds or replaces a command. Tests only, and only before anything is dispatched.
void register_command_for_testing(std::string name, Handler handler);

// The answer of the shell to a name nobody handles: "Command <name> not found".
Error command_not_found(std::string_view name);

// One command as a page sent it.
struct Invocation {
    std::string name;
    Json args;
    std::string window_label;
    // The page comes from the embedded files.
    bool origin_is_local = false;
    // The argument objects that the call's message sent with a repeated key.
    RepeatedKeys repeated = {};
};

// A module command ("plugin:...") goes through the authority's table: refused, the ACL text;
// admitted, not found (the shell runs no module). Any other name goes to dispatch_command, with
// the invocation's repeats in the context, and one it does not handle is not found. `reply` is
// called exactly once, for the refusals at once on the caller's thread.
void route_invocation(const permissions::CommandAuthority& authority, Invocation invocation,
                      CommandContext context, Reply reply);

}  // namespace pelorin_agent::commands

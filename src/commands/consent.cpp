#include "commands/consent.hpp"

#include "storage/consent.hpp"
#include "storage/database.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;
using utils::json::OrderedJson;

// The failure logged and answered with the same text.
Error failure(std::string_view prefix, const Error& cause) {
    Error error(std::string(prefix) + cause.message());
    utils::logging::error(kTarget, "{}", utils::text::escape_control(error.message()));
    return error;
}

Status init_database() {
    if (Status made = storage::database::init(); !made)
        return failure("Failed to initialize database: ", made.error());
    return {};
}

Task<Result<OrderedJson>> run_accept_consent(Json args, CommandContext) {
    auto version = text_argument(args, "version", "accept_consent");
    if (!version) co_return version.error();
    if (Status accepted = accept_consent(*version); !accepted) co_return accepted.error();
    co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> run_get_consent_status(Json, CommandContext) {
    auto status = get_consent_status();
    if (!status) co_return status.error();
    co_return to_json(*status);
}

}  // namespace

OrderedJson to_json(const ConsentStatus& status) {
    OrderedJson j;
    j["accepted"] = status.accepted;
    j["accepted_at"] = status.accepted_at ? OrderedJson(*status.accepted_at) : OrderedJson();
    j["version"] = status.version;
    return j;
}

Status accept_consent(std::string_view version) {
    if (Status made = init_database(); !made) return made;
    if (Status saved = storage::consent::save_consent(version); !saved)
        return failure("Failed to accept consent: ", saved.error());
    return {};
}

Result<ConsentStatus> get_consent_status() {
    if (Status made = init_database(); !made) return made.error();
    auto record = storage::consent::get_consent();
    if (!record) return failure("Failed to get consent status: ", record.error());
    ConsentStatus status{record->accepted, std::nullopt, std::move(record->version)};
    if (record->accepted_at)
        status.accepted_at = utils::time_text::format_rfc3339(*record->accepted_at);
    return status;
}

CommandList consent_commands() {
    return {{"accept_consent", run_accept_consent}, {"get_consent_status", run_get_consent_status}};
}

}  // namespace pelorin_agent::commands

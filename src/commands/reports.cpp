#include "commands/reports.hpp"

#include <string_view>
#include <utility>

namespace pelorin_agent::commands {

using utils::async::Task;
using utils::json::OrderedJson;

Task<Result<api::reporting::DailyReport>> generate_today_report(std::string employee_id,
                                                                std::string device_id) {
    auto report =
        api::reporting::generate_today_report(std::move(employee_id), std::move(device_id));
    co_return co_await std::move(report);
}

Task<Result<std::vector<api::reporting::DailyReport>>> generate_weekly_report(
    std::string employee_id, std::string device_id) {
    auto reports =
        api::reporting::generate_weekly_report(std::move(employee_id), std::move(device_id));
    co_return co_await std::move(reports);
}

Task<Result<api::reporting::MonthlySummary>> generate_monthly_summary(std::string employee_id,
                                                                      std::string device_id) {
    auto summary =
        api::reporting::generate_monthly_summary(std::move(employee_id), std::move(device_id));
    co_return co_await std::move(summary);
}

namespace {

// A report command: its two texts in the table's order, then the report as JSON or the
// report's error as it stands.
template <class Report, Task<Result<Report>> (*Generate)(std::string, std::string)>
Task<Result<OrderedJson>> run_report(Json args, std::string_view name) {
    auto employee_id = text_argument(args, "employeeId", name);
    if (!employee_id) co_return employee_id.error();
    auto device_id = text_argument(args, "deviceId", name);
    if (!device_id) co_return device_id.error();
    auto run = Generate(std::move(*employee_id), std::move(*device_id));
    Result<Report> report = co_await std::move(run);
    if (!report) co_return report.error();
    co_return api::reporting::to_json(*report);
}

template <class Report, Task<Result<Report>> (*Generate)(std::string, std::string)>
CommandEntry report_command(std::string_view name) {
    return {std::string(name), [name](Json args, CommandContext) {
                return run_report<Report, Generate>(std::move(args), name);
            }};
}

}  // namespace

CommandList report_commands() {
    using api::reporting::DailyReport;
    using api::reporting::MonthlySummary;
    return {
        report_command<DailyReport, generate_today_report>("generate_today_report"),
        report_command<std::vector<DailyReport>, generate_weekly_report>("generate_weekly_report"),
        report_command<MonthlySummary, generate_monthly_summary>("generate_monthly_summary"),
    };
}

}  // namespace pelorin_agent::commands

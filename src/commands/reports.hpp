// The usage reports of the day, the week and the month, computed locally by the report
// generator from the application-usage tracker.
#pragma once

#include <string>
#include <vector>

#include "api/reporting.hpp"
#include "commands/dispatcher.hpp"
#include "utils/async.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::commands {

// Each fails only with the error of a daily report, whose message is the command's answer as
// it stands.
utils::async::Task<Result<api::reporting::DailyReport>> generate_today_report(
    std::string employee_id, std::string device_id);
utils::async::Task<Result<std::vector<api::reporting::DailyReport>>> generate_weekly_report(
    std::string employee_id, std::string device_id);
utils::async::Task<Result<api::reporting::MonthlySummary>> generate_monthly_summary(
    std::string employee_id, std::string device_id);

// The three commands, each reading the texts `employeeId` then `deviceId`.
CommandList report_commands();

}  // namespace pelorin_agent::commands

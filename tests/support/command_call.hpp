// Calls one command by name through the dispatcher, its task on the test's io_context, and runs
// that io_context until the command answers; the test fails unless exactly one answer came.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "storage/storage.hpp"
#include "support/pump.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::testing {

inline Result<utils::json::OrderedJson> call_command(
    boost::asio::io_context& io, const std::string& name,
    utils::json::Json args = utils::json::Json::object(),
    storage::AppStateHandle state = std::make_shared<storage::SharedAppState>()) {
    auto answers = std::make_shared<std::vector<Result<utils::json::OrderedJson>>>();
    const bool handled = commands::dispatch_command(
        name, std::move(args), commands::CommandContext{std::move(state), io.get_executor()},
        [answers](Result<utils::json::OrderedJson> answer) {
            answers->push_back(std::move(answer));
        });
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(pump_until(io, [&] { return !answers->empty(); })) << name << " did not answer";
    EXPECT_EQ(answers->size(), 1u) << name;
    if (answers->empty()) return Error("no answer");
    return answers->front();
}

// The answer as compact JSON, or "error: " and the error text.
inline std::string answer_text(const Result<utils::json::OrderedJson>& answer) {
    if (!answer) return "error: " + answer.error().message();
    return utils::json::to_compact(*answer);
}

}  // namespace pelorin_agent::testing

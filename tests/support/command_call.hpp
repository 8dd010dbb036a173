// Calls a command by name through the dispatcher, as the page does, and waits for its answer;
// the test fails unless exactly one answer came.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "storage/storage.hpp"
#include "support/pump.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"

namespace pelorin_agent::testing {

// On the runtime's pool; an error when the name is unknown or no answer comes within `limit`.
inline Result<utils::json::OrderedJson> call_command(
    const std::string& name, storage::AppStateHandle state,
    utils::json::Json args = utils::json::Json::object(),
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    struct Answers {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<utils::json::OrderedJson>> first;
        int count = 0;
    };
    auto answers = std::make_shared<Answers>();
    commands::CommandContext context{std::move(state), utils::runtime::executor()};
    const bool handled = commands::dispatch_command(name, std::move(args), std::move(context),
                                                    [answers](Result<utils::json::OrderedJson> r) {
                                                        std::lock_guard lock(answers->m);
                                                        if (++answers->count == 1)
                                                            answers->first = std::move(r);
                                                        answers->cv.notify_all();
                                                    });
    if (!handled) {
        ADD_FAILURE() << "no command " << name;
        return Error("not handled");
    }
    std::unique_lock lock(answers->m);
    if (!answers->cv.wait_for(lock, limit, [&] { return answers->count > 0; })) {
        ADD_FAILURE() << name << " gave no answer";
        return Error("no answer");
    }
    EXPECT_EQ(answers->count, 1) << name;
    return std::move(*answers->first);
}

// With the command's task on the test's io_context, which runs until the command answers.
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

// The answer as the runner would write it: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
inline std::string answer_text(const Result<utils::json::OrderedJson>& answer) {
    utils::json::OrderedJson line;
    line["ok"] = answer.ok();
    if (answer.ok())
        line["value"] = *answer;
    else
        line["error"] = answer.error().message();
    return utils::json::to_compact(line);
}

// The value as compact JSON, or "error: " and the error text.
inline std::string value_text(const Result<utils::json::OrderedJson>& answer) {
    if (!answer) return "error: " + answer.error().message();
    return utils::json::to_compact(*answer);
}

}  // namespace pelorin_agent::testing

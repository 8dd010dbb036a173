// Calls a command by name through the dispatcher, as the page does, and waits for its answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "utils/runtime.hpp"

namespace pelorin_agent::testing {

// The command's one answer; a failed test (and an error) when the name is unknown, no answer
// comes within `limit`, or a second answer comes.
inline Result<utils::json::OrderedJson> call_command(
    const std::string& name, storage::AppStateHandle state,
    utils::json::Json args = utils::json::Json::object(),
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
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

}  // namespace pelorin_agent::testing

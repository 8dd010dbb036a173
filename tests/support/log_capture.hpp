// Collects the log lines written while it lives.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.hpp"

namespace pelorin_agent::testing {

class LogCapture {
  public:
    LogCapture() {
        utils::logging::set_sink_for_testing([this](std::string_view line) {
            std::lock_guard lock(m_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { utils::logging::set_sink_for_testing({}); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }
    // Lines without their "[time] " prefix: "[LEVEL] message".
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const auto pos = l.find("] [");
            std::string r = pos == std::string::npos ? l : l.substr(pos + 2);
            if (!r.empty() && r.back() == '\n') r.pop_back();
            out.push_back(r);
        }
        return out;
    }
    bool contains(std::string_view text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // Nothing logged when `logged` is empty, else one record: `logged` whole, or its start when
    // it ends in ": " (a text of the HTTP client's follows).
    void expect_one_record(const std::string& logged) const {
        const auto got = records();
        if (logged.empty()) {
            EXPECT_TRUE(got.empty());
            return;
        }
        ASSERT_EQ(got.size(), 1u);
        if (logged.ends_with(": "))
            EXPECT_TRUE(got[0].starts_with(logged)) << got[0];
        else
            EXPECT_EQ(got[0], logged);
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace pelorin_agent::testing

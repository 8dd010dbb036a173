// What the services sent a fake backend, by the times their requests carry.
#pragma once

#include <string>
#include <vector>

#include "support/fake_backend.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::testing {

// The "timestamp" of each heartbeat, in the order sent.
inline std::vector<std::string> heartbeat_times(const FakeBackend& backend) {
    std::vector<std::string> out;
    for (const auto& r : backend.requests())
        if (r.path() == "/api/ingest/heartbeat")
            out.push_back(utils::json::Json::parse(r.body).at("timestamp"));
    return out;
}

// The data's "timestamp" of each event of the type, in the order sent.
inline std::vector<std::string> event_times(const FakeBackend& backend, const std::string& type) {
    std::vector<std::string> out;
    for (const auto& r : backend.requests()) {
        if (r.path() != "/api/ingest/events") continue;
        const auto body = utils::json::Json::parse(r.body);
        for (const auto& e : body.at("events"))
            if (e.at("type").get<std::string>() == type)
                out.push_back(e.at("data").at("timestamp"));
    }
    return out;
}

}  // namespace pelorin_agent::testing

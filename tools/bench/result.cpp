#include "result.hpp"

#include <fstream>
#include <stdexcept>

namespace pelorin_agent::bench {

using utils::json::OrderedJson;

OrderedJson to_json(const ScenarioResult& result) {
    OrderedJson figures = OrderedJson::array();
    for (const Figure& f : result.figures) {
        OrderedJson j = {{"key", f.key},
                         {"label", f.label},
                         {"value", f.value},
                         {"unit", f.unit},
                         {"at_most", f.at_most ? OrderedJson(*f.at_most) : OrderedJson(nullptr)},
                         {"decimals", f.decimals}};
        if (!f.target_note.empty()) j["target_note"] = f.target_note;
        figures.push_back(std::move(j));
    }
    return {{"id", result.id},
            {"title", result.title},
            {"figures", std::move(figures)},
            {"notes", result.notes},
            {"details", result.details}};
}

ScenarioResult result_from_json(const OrderedJson& json) {
    ScenarioResult r;
    r.id = json.at("id").get<std::string>();
    r.title = json.at("title").get<std::string>();
    for (const auto& f : json.at("figures")) {
        Figure figure{f.at("key").get<std::string>(), f.at("label").get<std::string>(),
                      f.at("value").get<double>(), f.at("unit").get<std::string>()};
        if (!f.at("at_most").is_null()) figure.at_most = f.at("at_most").get<double>();
        figure.decimals = f.value("decimals", 1);
        figure.target_note = f.value("target_note", std::string());
        r.figures.push_back(std::move(figure));
    }
    for (const auto& n : json.at("notes")) r.notes.push_back(n.get<std::string>());
    r.details = json.value("details", OrderedJson::object());
    return r;
}

void write_result(const ScenarioResult& result, const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::trunc);
    out << to_json(result).dump(2) << "\n";
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

const Figure* find_figure(const ScenarioResult& result, std::string_view key) {
    for (const Figure& f : result.figures)
        if (f.key == key) return &f;
    return nullptr;
}

}  // namespace pelorin_agent::bench

#include "utils/json.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace pelorin_agent::utils::json {
namespace {

// Builds one value from the reader's events, as nlohmann's parse() does, in time linear in the
// text: nlohmann's own builder looks each key of an ordered object up among the keys before it. Of
// a repeated key the last value counts, at the place of the first, as with J's operator[].
template <class J>
class ValueBuilder {
  public:
    using string_t = typename J::string_t;

    bool null() { return add(J(nullptr)); }
    bool boolean(bool v) { return add(J(v)); }
    bool number_integer(typename J::number_integer_t v) { return add(J(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return add(J(v)); }
    bool number_float(typename J::number_float_t v, const string_t&) { return add(J(v)); }
    bool string(string_t& v) { return add(J(std::move(v))); }
    bool binary(typename J::binary_t& v) { return add(J::binary(v)); }
    bool key(string_t& v) {
        open_.back().key = std::move(v);
        return true;
    }
    bool start_object(std::size_t) {
        open_.push_back({J(J::value_t::object)});
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back({J(J::value_t::array)});
        return true;
    }
    bool end_object() {
        complete_object();
        return close();
    }
    bool end_array() { return close(); }

    // The value, once every event of the text is in.
    J take() { return std::move(value_); }

  protected:
    // The innermost object as read, once all its members are in.
    void complete_object() {
        Open& done = open_.back();
        if constexpr (kOrdered)
            done.value.template get_ref<typename J::object_t&>() =
                typename J::object_t(std::make_move_iterator(done.members.begin()),
                                     std::make_move_iterator(done.members.end()));
    }
    bool close() {
        J done = std::move(open_.back().value);
        open_.pop_back();
        return add(std::move(done));
    }
    bool add(J v) {
        if (open_.empty()) {
            value_ = std::move(v);
            return true;
        }
        Open& into = open_.back();
        if (into.value.is_array()) {
            into.value.template get_ref<typename J::array_t&>().push_back(std::move(v));
        } else if constexpr (kOrdered) {
            const auto [at, fresh] = into.index.try_emplace(into.key, into.members.size());
            if (fresh)
                into.members.emplace_back(std::move(into.key), std::move(v));
            else
                into.members[at->second].second = std::move(v);
        } else {
            into.value.template get_ref<typename J::object_t&>().insert_or_assign(
                std::move(into.key), std::move(v));
        }
        return true;
    }
    // The object or array being built; an ordered object's members are kept apart until its end.
    J& innermost() { return open_.back().value; }

  private:
    static constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;

    // An object or array being built, with the key of its member to come. An ordered object
    // gathers its members apart, each key once, and becomes the object at its end.
    struct Open {
        J value;
        string_t key = {};
        std::vector<std::pair<string_t, J>> members = {};
        std::unordered_map<string_t, std::size_t> index = {};
    };

    std::vector<Open> open_;
    J value_;
};

// Builds the value and gives `watch` each event as nlohmann's callback parser would. That parser
// is not used: at the end of every object it looks through the whole of the enclosing array, so
// an answer of many small objects would take quadratic time.
template <class J>
class Watcher : public ValueBuilder<J> {
    using Builder = ValueBuilder<J>;
    using Event = typename J::parse_event_t;

  public:
    explicit Watcher(const typename J::parser_callback_t& watch) : watch_(watch) {}

    bool null() { return value(J(nullptr)); }
    bool boolean(bool v) { return value(J(v)); }
    bool number_integer(typename J::number_integer_t v) { return value(J(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return value(J(v)); }
    bool number_float(typename J::number_float_t v, const typename J::string_t&) {
        return value(J(v));
    }
    bool string(typename J::string_t& v) { return value(J(std::move(v))); }
    bool binary(typename J::binary_t& v) { return value(J::binary(v)); }
    bool key(typename J::string_t& v) {
        J key(v);
        return watch_(depth_, Event::key, key) && Builder::key(v);
    }
    bool start_object(std::size_t n) {
        return start(Event::object_start) && Builder::start_object(n);
    }
    bool start_array(std::size_t n) { return start(Event::array_start) && Builder::start_array(n); }
    bool end_object() {
        this->complete_object();
        return watch_(--depth_, Event::object_end, this->innermost()) && this->close();
    }
    bool end_array() {
        return watch_(--depth_, Event::array_end, this->innermost()) && Builder::end_array();
    }

  private:
    bool value(J v) { return watch_(depth_, Event::value, v) && this->add(std::move(v)); }
    bool start(Event event) {
        J none(J::value_t::discarded);
        return watch_(depth_++, event, none);
    }

    const typename J::parser_callback_t& watch_;
    int depth_ = 0;
};

template <class J>
Result<J> parse_watched_as(std::string_view text, const typename J::parser_callback_t& watch) {
    Watcher<J> watcher(watch);
    if (auto read_all = read<J>(text, watcher); !read_all) return read_all.error();
    return watcher.take();
}

template <class J, class Inner>
Result<bool> read(std::string_view text, Inner& inner) {
    detail::DepthLimited<Inner, J> limited(inner);
    const Result<bool> took_all = detail::run_sax<J>(text, limited);
    if (!took_all) return took_all.error();
    if (!*took_all) return detail::unreadable();
    return true;
}

template <class J>
Result<J> parse_as(std::string_view text) {
    ValueBuilder<J> builder;
    if (auto read_all = read<J>(text, builder); !read_all) return read_all.error();
    return builder.take();
}

}  // namespace

namespace detail {

Error syntax_error(std::size_t position) {
    return Error::json(fmt::format("invalid JSON at byte {}", position));
}

Error number_out_of_range(std::size_t position) {
    return Error::json(fmt::format("invalid JSON at byte {}: number out of range", position));
}

Error too_deep() {
    return Error::json(fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth));
}

Error unreadable() {
    return Error::json("invalid JSON");
}

}  // namespace detail

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Json> parse(std::string_view text) {
    return parse_as<Json>(text);
}

Result<OrderedJson> parse_ordered(std::string_view text) {
    return parse_as<OrderedJson>(text);
}

Result<Json> parse_watched(std::string_view text, const Json::parser_callback_t& watch) {
    return parse_watched_as<Json>(text, watch);
}

Result<OrderedJson> parse_ordered_watched(std::string_view text,
                                          const OrderedJson::parser_callback_t& watch) {
    return parse_watched_as<OrderedJson>(text, watch);
}

std::string describe_parse_error(const nlohmann::json::parse_error& e) {
    return detail::syntax_error(e.byte).message();
}

}  // namespace pelorin_agent::utils::json

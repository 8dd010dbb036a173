#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "support/bad_json.hpp"
#include "support/cpu_time.hpp"

namespace pelorin_agent::utils::json {
namespace {

TEST(Json, CompactTextKeepsOrderOrSortsByType) {
    OrderedJson ordered;
    ordered["zeta"] = 1;
    ordered["alpha"] = "x";
    EXPECT_EQ(to_compact(ordered), R"({"zeta":1,"alpha":"x"})");
    Json sorted;
    sorted["zeta"] = 1;
    sorted["alpha"] = nullptr;
    EXPECT_EQ(to_compact(sorted), R"({"alpha":null,"zeta":1})");
    // Invalid UTF-8 inside a string is replaced, not thrown.
    EXPECT_EQ(to_compact(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, ParseErrorsNeverQuoteTheInput) {
    for (const char* text : {R"({"device_token":"secret-token-123",})", "secret-token-123",
                             R"({"a":1} secret-token-123)", ""}) {
        auto parsed = parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().kind(), ErrorKind::Json);
        EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos)
            << parsed.error().message();
    }
    EXPECT_TRUE(parse("null").ok());
    EXPECT_EQ(parse_ordered(R"({"b":1,"a":2})")->begin().key(), "b");
}

TEST(Json, EveryMalformedTextIsAnErrorNeverAnException) {
    for (const auto& c : testing::bad_json_cases()) {
        SCOPED_TRACE(c.label);
        Result<Json> sorted = Error("not run");
        Result<OrderedJson> ordered = Error("not run");
        ASSERT_NO_THROW(sorted = parse(c.text));
        ASSERT_NO_THROW(ordered = parse_ordered(c.text));
        if (c.error.empty()) {
            EXPECT_TRUE(sorted.ok());
            EXPECT_TRUE(ordered.ok());
            continue;
        }
        ASSERT_FALSE(sorted.ok());
        ASSERT_FALSE(ordered.ok());
        EXPECT_EQ(sorted.error(), Error::json(c.error));
        EXPECT_EQ(ordered.error(), Error::json(c.error));
    }
}

// Only arrays and objects count; brackets inside texts are text, and a value that is taken
// can be copied and written like any other.
TEST(Json, NestingCountsContainersOnly) {
    const std::string brackets = "\"" + std::string(1000, '[') + "\\\"{\"";
    auto text = parse("[" + brackets + "]");
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ((*text)[0].get<std::string>().size(), 1002u);

    auto deepest = parse(testing::nested_objects(kMaxDepth));
    ASSERT_TRUE(deepest.ok());
    const Json copy = *deepest;
    EXPECT_EQ(to_compact(copy), testing::nested_objects(kMaxDepth));

    // Tiny numbers underflow to zero; only a number beyond the range is refused.
    auto tiny =
        parse("[1e-400, 1.7976931348623157e308, -9223372036854775808, 18446744073709551615]");
    ASSERT_TRUE(tiny.ok());
    EXPECT_EQ((*tiny)[0].get<double>(), 0.0);
    EXPECT_EQ(parse("1.8e308").error().message(), "invalid JSON at byte 7: number out of range");
}

// The values are nlohmann's own, key order and repeated keys included: of a repeated key the
// last value counts, at the place of the first.
TEST(Json, ReadValuesAreTheLibrarysOwn) {
    for (const char* text :
         {R"({"z":1,"a":{"y":[1,2.5,"x",null,true],"b":{}},"m":[]})",
          R"({"k":1,"j":2,"k":{"x":3}})", R"([{"b":1,"a":2,"b":3},[[{}]],-7,18446744073709551615])",
          R"("alone")", "{}", "[]"}) {
        SCOPED_TRACE(text);
        auto sorted = parse(text);
        auto ordered = parse_ordered(text);
        ASSERT_TRUE(sorted.ok() && ordered.ok());
        EXPECT_EQ(to_compact(*sorted), to_compact(Json::parse(text)));
        EXPECT_EQ(to_compact(*ordered), to_compact(OrderedJson::parse(text)));
    }
}

// nlohmann's own reader looks each key of an ordered object up among the keys before it: 80 000
// keys took 13 s, some 300 times as long as an array of the same texts. Read in linear time they
// take about twice as long as the array; the bound leaves room for a loaded machine or a
// sanitizer build, and the best of three runs for its pauses.
TEST(Json, AWideObjectTakesLinearTime) {
    constexpr int kKeys = 80'000;
    std::string object = "{", array = "[";
    for (int i = 0; i < kKeys; ++i) {
        const std::string text = (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
        object += text + ":0";
        array += text + ",0";
    }
    object += "}";
    array += "]";
    const auto best_of_three = [](const std::string& text, auto read) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            auto value = read(text);
            best = std::min(best, std::chrono::steady_clock::now() - start);
            EXPECT_TRUE(value.ok());
        }
        return std::chrono::duration<double>(best).count();
    };
    const auto sorted = [](const std::string& t) { return parse(t); };
    const auto ordered = [](const std::string& t) { return parse_ordered(t); };
    EXPECT_LT(best_of_three(object, sorted), 20 * best_of_three(array, sorted));
    EXPECT_LT(best_of_three(object, ordered), 20 * best_of_three(array, ordered));
    auto read = parse_ordered(object);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), std::size_t(kKeys));
    EXPECT_EQ((--read->end()).key(), "k79999");
}

// A handler that counts what it sees and can refuse a key.
struct Counting {
    using string_t = std::string;
    int values = 0, containers = 0;
    std::string refused_key;
    bool null() { return ++values; }
    bool boolean(bool) { return ++values; }
    bool number_integer(std::int64_t) { return ++values; }
    bool number_unsigned(std::uint64_t) { return ++values; }
    bool number_float(double, const std::string&) { return ++values; }
    bool string(std::string&) { return ++values; }
    bool binary(Json::binary_t&) { return ++values; }
    bool start_object(std::size_t) { return ++containers; }
    bool start_array(std::size_t) { return ++containers; }
    bool end_object() { return true; }
    bool end_array() { return true; }
    bool key(std::string& k) { return k != refused_key; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        ADD_FAILURE() << "the handler was asked about a parse error";
        return false;
    }
};

TEST(Json, StreamedReadingHasTheSameLimits) {
    Counting counting;
    auto all = sax_parse(R"({"a":[1,"x",null],"b":{}})", counting);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(*all);
    EXPECT_EQ(counting.values, 3);
    EXPECT_EQ(counting.containers, 3);

    Counting refusing;
    refusing.refused_key = "b";
    auto stopped = sax_parse(R"({"a":1,"b":2} trailing)", refusing);
    ASSERT_TRUE(stopped.ok());
    EXPECT_FALSE(*stopped);

    for (const auto& c : testing::bad_json_cases()) {
        SCOPED_TRACE(c.label);
        Counting handler;
        Result<bool> read = Error("not run");
        ASSERT_NO_THROW(read = sax_parse(c.text, handler));
        if (c.error.empty()) {
            EXPECT_TRUE(read.ok() && *read);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error(), Error::json(c.error));
            EXPECT_LE(handler.containers, int(kMaxDepth));
        }
    }
}

TEST(Json, WatchedReadingSeesEveryEventUnderTheSameLimits) {
    int keys = 0, deepest = 0;
    const auto watch = [&](int depth, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::key) ++keys;
        deepest = std::max(deepest, depth);
        return true;
    };
    auto read = parse_watched(R"({"a":{"b":[1]},"c":2})", watch);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ((*read)["a"]["b"][0], 1);
    EXPECT_EQ(keys, 3);
    for (const auto& c : testing::bad_json_cases()) {
        SCOPED_TRACE(c.label);
        deepest = 0;
        Result<Json> watched = Error("not run");
        ASSERT_NO_THROW(watched = parse_watched(c.text, watch));
        if (c.error.empty()) {
            EXPECT_TRUE(watched.ok());
        } else {
            ASSERT_FALSE(watched.ok());
            EXPECT_EQ(watched.error(), Error::json(c.error));
        }
        EXPECT_LE(deepest, int(kMaxDepth));
    }
}

// The watch sees what nlohmann's own parser callback would show it: the same events at the same
// depths, with the same keys and values (a container's start carries none, its end the
// container read).
TEST(Json, WatchedReadingGivesTheCallbackParsersEventsAndDepths) {
    using Event = Json::parse_event_t;
    const auto recorder = [](std::vector<std::string>& events) {
        return [&events](int depth, Event event, Json& parsed) {
            events.push_back(std::to_string(depth) + " " + std::to_string(int(event)) + " " +
                             parsed.dump());
            return true;
        };
    };
    for (const char* text :
         {R"({"a":[1,{}],"b":{"c":null,"d":[[]]}})", R"([{},{"x":"y"},[2.5]])", "\"alone\"", "[]",
          R"({"k":true,"k":false})", R"({"o":{"k":[1],"k":{"m":2},"n":"x"},"o":{}})"}) {
        SCOPED_TRACE(text);
        std::vector<std::string> ours, theirs;
        auto read = parse_watched(text, recorder(ours));
        ASSERT_TRUE(read.ok());
        const Json reference = Json::parse(text, recorder(theirs));
        EXPECT_EQ(*read, reference);
        EXPECT_EQ(ours, theirs);
    }
}

// Speed is the point here: the callback parser looked through the whole enclosing array at the end
// of each object, about a minute for this megabyte; a linear reading takes a fraction of a second,
// so the bound below is generous for a sanitizer build. Judged by the reading's processor time,
// and by how it grows: four times the objects take about four times as long to read when the
// reading is linear, sixteen times when it is quadratic.
TEST(Json, WatchedReadingOfManySmallObjectsTakesLinearTime) {
    const auto many_objects = [](std::size_t bytes) {
        std::string text = "[{}";
        while (text.size() < bytes) text += ",{}";
        return text + "]";
    };
    const auto time_to_read = [](const std::string& text) {
        std::size_t objects = 0;
        const auto count = [&](int, Json::parse_event_t event, Json&) {
            objects += event == Json::parse_event_t::object_end;
            return true;
        };
        const auto start = testing::thread_cpu_time();
        auto read = parse_watched(text, count);
        const auto took = testing::thread_cpu_time() - start;
        EXPECT_TRUE(read.ok());
        if (read.ok()) {
            EXPECT_EQ(objects, read->size());
        }
        return took;
    };
    const std::string quarter = many_objects(1u << 18), whole = many_objects(1u << 20);
    // The least of a few readings each, so that time lost to others sharing the core (its
    // caches) cannot make the growth look steeper than it is.
    auto least_quarter = time_to_read(quarter), least_whole = time_to_read(whole);
    for (int i = 0; i < 2 && least_whole >= 8 * least_quarter; ++i) {
        least_quarter = std::min(least_quarter, time_to_read(quarter));
        least_whole = std::min(least_whole, time_to_read(whole));
    }
    std::cout << "many small objects: a quarter megabyte read in "
              << std::chrono::duration<double>(least_quarter).count() << " s, a megabyte in "
              << std::chrono::duration<double>(least_whole).count() << " s\n";
    EXPECT_LT(least_whole, 8 * least_quarter);
    EXPECT_LT(least_whole, std::chrono::seconds(20));
}

}  // namespace
}  // namespace pelorin_agent::utils::json

// Script in a web view, for code that drives a page from the program's side.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "support/main_loop.hpp"

namespace pelorin_agent::testing {

// Evaluates an expression in the page, awaiting a promise, and gives its result as a JSON
// text, or "error: …". Runs the main context meanwhile.
inline std::string evaluate(WebKitWebView* view, const std::string& expression,
                            std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const std::string body = "return " + expression + ";";
    struct Outcome {
        bool done = false;
        std::string text = "error: no result in time";
    };
    auto* outcome = new Outcome;  // the callback may come after the limit
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                out->text = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            } else {
                out->text = std::string("error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            out->done = true;
        },
        outcome);
    if (!iterate_until([&] { return outcome->done; }, limit)) return outcome->text;
    std::string text = std::move(outcome->text);
    delete outcome;
    return text;
}

}  // namespace pelorin_agent::testing

#include "utils/time_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace pelorin_agent::utils::time_text {
namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

struct Parts {
    year_month_day date;
    hh_mm_ss<seconds> time;
    int64_t nanos;  // of the second
};

// Whole counts, rounded down: near the ends of the nanosecond range the start of the day (or
// of the second) is itself out of that range, so no time point is made of it.
Parts split(UtcTime t) {
    const int64_t ns = t.time_since_epoch().count();
    int64_t secs = ns / kNanosPerSecond;
    int64_t nanos = ns % kNanosPerSecond;
    if (nanos < 0) {
        nanos += kNanosPerSecond;
        --secs;
    }
    int64_t day = secs / kSecondsPerDay;
    int64_t second_of_day = secs % kSecondsPerDay;
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        --day;
    }
    return {year_month_day{sys_days{days{day}}}, hh_mm_ss<seconds>{seconds{second_of_day}}, nanos};
}

std::string date_and_time(UtcTime t, char separator) {
    const Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", int(p.date.year()),
                       unsigned(p.date.month()), unsigned(p.date.day()), separator,
                       p.time.hours().count(), p.time.minutes().count(), p.time.seconds().count());
}

// A small cursor over the text being read.
struct Reader {
    std::string_view s;
    size_t i = 0;

    bool done() const { return i == s.size(); }
    bool peek(char c) const { return i < s.size() && s[i] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++i;
        return true;
    }
    // Exactly n decimal digits.
    std::optional<int> digits(int n) {
        if (s.size() - i < size_t(n)) return std::nullopt;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i += n;
        return v;
    }
};

enum class OffsetForms { Stored, Rfc3339 };

std::optional<UtcTime> parse(std::string_view text, OffsetForms forms) {
    Reader r{text};
    const auto y = r.digits(4);
    if (!y || !r.take('-')) return std::nullopt;
    const auto mo = r.digits(2);
    if (!mo || !r.take('-')) return std::nullopt;
    const auto d = r.digits(2);
    if (!d) return std::nullopt;
    const bool separated = forms == OffsetForms::Rfc3339
                               ? (r.take('T') || r.take('t') || r.take(' '))
                               : (r.take('T') || r.take(' '));
    if (!separated) return std::nullopt;
    const auto h = r.digits(2);
    if (!h || !r.take(':')) return std::nullopt;
    const auto mi = r.digits(2);
    if (!mi || !r.take(':')) return std::nullopt;
    const auto sec = r.digits(2);
    if (!sec) return std::nullopt;

    int64_t nanos = 0;
    if (r.take('.')) {
        int count = 0;
        int64_t scale = 100'000'000;
        while (!r.done() && r.s[r.i] >= '0' && r.s[r.i] <= '9') {
            if (count < 9) nanos += (r.s[r.i] - '0') * scale;
            scale /= 10;
            ++count;
            ++r.i;
        }
        if (count == 0) return std::nullopt;
    }

    int offset_minutes = 0;
    if (r.done()) {
        if (forms == OffsetForms::Rfc3339) return std::nullopt;
    } else if (r.take('Z') || (forms == OffsetForms::Rfc3339 && r.take('z'))) {
    } else {
        int sign = 0;
        if (r.take('+'))
            sign = 1;
        else if (r.take('-'))
            sign = -1;
        else
            return std::nullopt;
        const auto oh = r.digits(2);
        if (!oh) return std::nullopt;
        int om = 0;
        if (r.take(':')) {
            const auto m = r.digits(2);
            if (!m) return std::nullopt;
            om = *m;
        } else if (forms == OffsetForms::Rfc3339) {
            return std::nullopt;
        } else if (!r.done()) {
            const auto m = r.digits(2);
            if (!m) return std::nullopt;
            om = *m;
        }
        if (*oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (*oh * 60 + om);
    }
    if (!r.done()) return std::nullopt;

    const year_month_day date{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
    // A leap second (":60") is accepted as the last second of its minute, as other readers do.
    if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
    const int whole_sec = *sec == 60 ? 59 : *sec;
    if (*sec == 60) nanos += kNanosPerSecond;
    // In seconds nothing overflows; the nanosecond count of the clock covers only the years
    // from 1677 to 2262, and a time outside it is no time.
    const int64_t secs = int64_t(sys_days{date}.time_since_epoch().count()) * kSecondsPerDay +
                         *h * 3600 + *mi * 60 + whole_sec - int64_t(offset_minutes) * 60;
    const __int128 total = __int128(secs) * kNanosPerSecond + nanos;
    if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max())
        return std::nullopt;
    return UtcTime{nanoseconds{int64_t(total)}};
}

}  // namespace

std::string format_fraction(UtcTime t) {
    const int64_t ns = split(t).nanos;
    if (ns == 0) return "";
    if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
    if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
    return fmt::format(".{:09}", ns);
}

std::string format_db(UtcTime t) {
    return date_and_time(t, ' ') + format_fraction(t) + "+00:00";
}

std::string format_rfc3339(UtcTime t) {
    return date_and_time(t, 'T') + format_fraction(t) + "+00:00";
}

std::string format_rfc3339_z(UtcTime t) {
    return date_and_time(t, 'T') + format_fraction(t) + "Z";
}

std::string format_millis_z(UtcTime t) {
    const int64_t ms = split(t).nanos / 1'000'000;
    return fmt::format("{}.{:03}Z", date_and_time(t, 'T'), ms);
}

std::optional<UtcTime> parse_db(std::string_view text) {
    return parse(text, OffsetForms::Stored);
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    return parse(text, OffsetForms::Rfc3339);
}

}  // namespace pelorin_agent::utils::time_text

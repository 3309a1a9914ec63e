/*
 * Turns setting text into numbers or word indices, and gives nothing for text that does not parse
 * in full. Counts and byte sizes share one digit parser, bounded by the target type's maximum, so
 * the casts after it lose nothing. The check of the environment runs these same parsers, so what
 * it reports is exactly what they reject.
 */
#include "environment.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kvcommon {

std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so that for a max of 9 or more the new value neither passes
        // max nor wraps. With max 255 and value 25, digit 5 gives 250 / 10 = 25 and is taken;
        // digit 6 gives 249 / 10 = 24 and is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<unsigned> threadCount(const char* text) {
    if (!text) return std::nullopt;
    const auto count = wholeNumber(text, std::numeric_limits<unsigned>::max());
    if (!count) return std::nullopt;
    return static_cast<unsigned>(*count);
}

std::optional<std::size_t> memoryBytes(const char* text) {
    if (!text) return std::nullopt;
    const auto bytes = wholeNumber(text, std::numeric_limits<std::size_t>::max());
    if (!bytes) return std::nullopt;
    return static_cast<std::size_t>(*bytes);
}

namespace {

std::optional<std::size_t> orderWord(std::string_view word) {
    const auto* found = std::find(orderWords.begin(), orderWords.end(), word);
    if (found == orderWords.end()) return std::nullopt;
    return static_cast<std::size_t>(found - orderWords.begin());
}

}  // namespace

std::optional<std::array<std::size_t, 2>> orders(const char* text) {
    if (!text) return std::nullopt;
    const std::string_view all = text;
    const std::size_t comma = all.find(',');
    const auto threads = orderWord(all.substr(0, comma));
    // "shuffled,ascending" gives {2, 0}; "shuffled" alone gives {2, 2}. A second comma stays in
    // the blocks part, which then matches no word.
    const auto blocks = comma == std::string_view::npos ? threads : orderWord(all.substr(comma + 1));
    if (!threads || !blocks) return std::nullopt;
    return std::array{*threads, *blocks};
}

std::vector<std::string> unusableSettings() {
    struct Setting {
        const char* name;
        bool (*usable)(const char*);
    };
    static constexpr Setting settings[] = {
        {"KORVANE_THREADS", [](const char* v) { return threadCount(v).has_value(); }},
        {"KORVANE_EMU_THREADS", [](const char* v) { return threadCount(v).has_value(); }},
        {"KORVANE_EMU_MEMORY", [](const char* v) { return memoryBytes(v).has_value(); }},
        {"KORVANE_EMU_ORDER", [](const char* v) { return orders(v).has_value(); }},
    };
    std::vector<std::string> unusable;
    for (const Setting& s : settings)
        if (const char* value = std::getenv(s.name); value && *value != '\0' && !s.usable(value))
            unusable.push_back(std::string(s.name) + "=" + value);
    return unusable;
}

}  // namespace kvcommon

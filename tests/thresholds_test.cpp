// Range texts, the values they alert for, and the verdict of a pair.
#include "thresholds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "probe.h"

namespace {

// Checks how a threshold text becomes a range, which values that range alerts for, and how a
// warning and a critical range combine into one status. Single ranges come from range_parse and
// are released with free; pairs come from thresholds_parse, go to thresholds_status and are
// released with thresholds_free. Refused text yields null from the first parser and a return of 1
// from the second.
struct range_case {
    const char* text;
    std::vector<double> alerting;
    std::vector<double> quiet;
};

TEST(range_triggers, follows_the_range_text) {
    const double inf = INFINITY;
    // Both ends belong to the range: 10 is quiet for "10:20" and alerts for "@10:20". A single
    // number is the end, with the start at 0. Text that is no number reads as 0, so "abc" is the
    // range 0 to 0, and so is "~10", where the tilde has no colon after it.
    const range_case cases[] = {
        {"10", {-1, 10.5, 11}, {0, 5, 10}},
        {"10:", {9.99, -inf}, {10, 1e12, inf}},
        {"~:10", {10.01, inf}, {10, -1e9, -inf}},
        {"10:20", {9, 21}, {10, 15, 20}},
        {"@10:20", {10, 15, 20}, {9, 21}},
        {"@10", {0, 10}, {-1, 11}},
        {"@10:", {10, 1e9}, {9}},
        {"5:5", {4, 6}, {5}},
        {"~:", {}, {-inf, 0, inf}},
        {"@~:", {-inf, 0, inf}, {}},
        {":10", {-1, 11}, {0, 10}},
        {"", {-1}, {0, 1e9}},
        {"~5:10", {11}, {-100, 10}},
        {"~10", {-1, 1}, {0}},
        {"@", {0, 5}, {-1}},
        {"1e3", {-1, 1001}, {0, 1000}},
        {"10:20:30", {9, 21}, {10, 20}},
        {"abc", {1, -1}, {0}},
        {" 7", {8}, {7}},
        {"0x10", {17}, {16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        value_range* range = range_parse(c.text);
        ASSERT_NE(range, nullptr);
        for (double v : c.alerting)
            EXPECT_EQ(range_triggers(range, v), 1) << v;
        for (double v : c.quiet)
            EXPECT_EQ(range_triggers(range, v), 0) << v;
        free(range);
    }
}

TEST(range_parse, refuses_an_end_below_the_start_or_not_a_number) {
    // "10:abc" fails because its end reads as 0, below 10. The NaN rows need care: a plain "end <
    // start" test is false for NaN and would let them in.
    for (const char* text : {"20:10", "10:abc", "10:5", "@20:10", "nan:5", "5:nan"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(range_parse(text), nullptr);
    }
    value_range* nan_end = range_parse("~:nan");  // no order check with an unbounded start
    ASSERT_NE(nan_end, nullptr);
    // No value compares as within a NaN end, so 1 counts as outside and alerts.
    EXPECT_EQ(range_triggers(nan_end, 1), 1);
    free(nan_end);
}

TEST(range_parse, fills_the_record) {
    value_range* range = range_parse("@~x:20");
    ASSERT_NE(range, nullptr);
    EXPECT_TRUE(range->low_unbounded);
    EXPECT_FALSE(range->high_unbounded);
    EXPECT_EQ(range->high, 20);
    EXPECT_EQ(range->alert_mode, ALERT_WHEN_INSIDE);
    // Setting a bound also clears its unbounded flag.
    range_set_low(range, 3);
    range_set_high(range, 4);
    EXPECT_FALSE(range->low_unbounded);
    EXPECT_EQ(range->low, 3);
    EXPECT_EQ(range->high, 4);
    free(range);
}

struct status_case {
    const char* warning;
    const char* critical;
    double value;
    unsigned status;
};

TEST(thresholds_status, judges_critical_first_then_warning) {
    // The two ranges are not checked against each other: with "20" and "10", 15 is inside the
    // warning range but outside the critical one, so it is critical.
    const status_case cases[] = {
        {"10", "20", 15, PROBE_WARNING}, {"10", "20", 25, PROBE_CRITICAL}, {"10", "20", 5, PROBE_OK},
        {"20", "10", 15, PROBE_CRITICAL}, {nullptr, nullptr, 1e12, PROBE_OK}, {nullptr, "5", 6, PROBE_CRITICAL},
        {"5", nullptr, 6, PROBE_WARNING}, {"1000", "1500", 1500, PROBE_WARNING}, {"1000", "1500", 1501, PROBE_CRITICAL},
        {"1000", "1500", 1000, PROBE_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.warning ? c.warning : "-") + " " + (c.critical ? c.critical : "-"));
        threshold_pair* pair = nullptr;
        ASSERT_EQ(thresholds_parse(&pair, c.warning, c.critical), 0);
        // A pair is allocated even when both texts are null.
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(thresholds_status(pair, c.value), c.status);
        thresholds_free(pair);
    }
}

TEST(thresholds_parse, refused_text_stores_nothing) {
    // A marker address that is only compared, never dereferenced. The second call fails on the
    // critical text after a valid warning text, and still must not store a pair.
    threshold_pair* untouched = reinterpret_cast<threshold_pair*>(0x1);
    EXPECT_EQ(thresholds_parse(&untouched, "20:10", "5"), 1);
    EXPECT_EQ(thresholds_parse(&untouched, "5", "20:10"), 1);
    EXPECT_EQ(untouched, reinterpret_cast<threshold_pair*>(0x1));
}

// An absent text counts as fulfilling the condition, so two nulls give true.
TEST(thresholds_are_percent, every_given_text_needs_a_percent) {
    EXPECT_TRUE(thresholds_are_percent("10%", "20%"));
    EXPECT_FALSE(thresholds_are_percent("10%", "20"));
    EXPECT_FALSE(thresholds_are_percent("10", nullptr));
    EXPECT_TRUE(thresholds_are_percent(nullptr, nullptr));
    EXPECT_TRUE(thresholds_are_percent(nullptr, "5%"));
}

}  // namespace

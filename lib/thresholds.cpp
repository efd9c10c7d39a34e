// Range texts: [@][start:]end, start "~" for minus infinity, empty end for plus
// infinity. Numbers are read leniently with strtod, as the syntax intends:
// leading blanks skipped, trailing text ignored, no number reads as 0.
#include "thresholds.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"

// Turns warning and critical range texts into value_range objects and judges measured values
// against them. thresholds_parse builds a pair through range_parse, thresholds_status tests a
// value with range_triggers, and thresholds_free releases the pair with both its ranges. Either
// range may be null, which means that level is not judged. A refused text, such as "10:5" with its
// end below its start, yields null and leaves nothing allocated.
value_range* range_parse(const char* text) {
    auto* range = static_cast<value_range*>(alloc_zeroed(sizeof(value_range)));
    range->low = 0;
    range->high = 0;
    range->low_unbounded = false;
    range->high_unbounded = true;
    range->alert_mode = ALERT_WHEN_OUTSIDE;

    const char* rest = text;
    if (*rest == '@') {
        range->alert_mode = ALERT_WHEN_INSIDE;
        ++rest;
    }
    // Without a colon the number is the end and the start stays 0: "10" means 0 to 10, while "10:"
    // means 10 and up.
    const char* colon = strchr(rest, ':');
    if (colon != nullptr) {
        if (*rest == '~') {
            range->low_unbounded = true;
        } else {
            range->low = strtod(rest, nullptr);
            range->low_unbounded = false;
        }
        rest = colon + 1;
    }
    // An empty end leaves high_unbounded set, so an empty text accepts everything from 0 up.
    if (*rest == '\0')
        return range;
    range->high = strtod(rest, nullptr);
    range->high_unbounded = false;
    // Written so that a NaN bound (the comparison is false) refuses the text too.
    if (range->low_unbounded || range->high >= range->low)
        return range;
    free(range);
    return nullptr;
}

// Both bounds count as inside: for "10:20", 10 and 20 do not trigger, but for "@10:20" they do.
int range_triggers(const value_range* range, double value) {
    bool inside = (range->low_unbounded || value >= range->low) && (range->high_unbounded || value <= range->high);
    if (range->alert_mode == ALERT_WHEN_INSIDE)
        return inside ? 1 : 0;
    return inside ? 0 : 1;
}

// Returns 0 and hands the pair to the caller, or returns 1 with *destination untouched when a text
// is refused.
int thresholds_parse(threshold_pair** destination, const char* warning_text, const char* critical_text) {
    auto* pair = static_cast<threshold_pair*>(malloc(sizeof(threshold_pair)));
    if (pair == nullptr) {
        printf("Cannot allocate memory: %s", strerror(errno));
        exit(PROBE_UNKNOWN);
    }
    pair->warning_range = nullptr;
    pair->critical_range = nullptr;
    if (warning_text != nullptr) {
        pair->warning_range = range_parse(warning_text);
        if (pair->warning_range == nullptr) {
            free(pair);
            return 1;
        }
    }
    if (critical_text != nullptr) {
        pair->critical_range = range_parse(critical_text);
        if (pair->critical_range == nullptr) {
            free(pair->warning_range);
            free(pair);
            return 1;
        }
    }
    *destination = pair;
    return 0;
}

// Critical is tested first, so a value that triggers both ranges reports the worse status.
unsigned thresholds_status(const threshold_pair* pair, double value) {
    if (pair->critical_range != nullptr && range_triggers(pair->critical_range, value) == 1)
        return PROBE_CRITICAL;
    if (pair->warning_range != nullptr && range_triggers(pair->warning_range, value) == 1)
        return PROBE_WARNING;
    return PROBE_OK;
}

void thresholds_free(threshold_pair* pair) {
    if (pair == nullptr)
        return;
    free(pair->warning_range);
    free(pair->critical_range);
    free(pair);
}

// Clearing the flag matters: while it is set, range_triggers ignores low.
void range_set_low(value_range* range, double value) {
    range->low = value;
    range->low_unbounded = false;
}

void range_set_high(value_range* range, double value) {
    range->high = value;
    range->high_unbounded = false;
}

// A null text does not count against the result, so two nulls give true, but "5%" with "10" gives
// false.
bool thresholds_are_percent(const char* warning_text, const char* critical_text) {
    if (warning_text != nullptr && strchr(warning_text, '%') == nullptr)
        return false;
    if (critical_text == nullptr)
        return true;
    return strchr(critical_text, '%') != nullptr;
}

// Warning and critical ranges given with -w and -c, and the verdict they give a figure.
#pragma once

#include <cstdint>

enum range_alert_mode : int32_t {
    ALERT_WHEN_OUTSIDE = 0,  // alert for values outside [low, high]
    ALERT_WHEN_INSIDE = 1,   // the text began with '@': alert for values inside
};

/// One parsed range text; both bounds inclusive, either may be infinite.
struct value_range {
    double low;            // meaningful only when low_unbounded is false
    double high;           // meaningful only when high_unbounded is false
    bool low_unbounded;    // start part began with '~'
    bool high_unbounded;   // end part empty
    int32_t alert_mode;    // range_alert_mode
};

/// The warning and critical ranges; a range that is null never alerts.
struct threshold_pair {
    value_range* warning_range;
    value_range* critical_range;
};

/// Parses a range text; returns a new value_range the caller frees, or nullptr when the text is refused.
value_range* range_parse(const char* text);
/// 1 when the range alerts for the value, 0 otherwise.
int range_triggers(const value_range* range, double value);
/// Stores a new pair at *destination and returns 0; returns 1, storing nothing, when a text is refused.
int thresholds_parse(threshold_pair** destination, const char* warning_text, const char* critical_text);
/// PROBE_CRITICAL if the critical range alerts, else PROBE_WARNING if the warning range does, else PROBE_OK.
unsigned thresholds_status(const threshold_pair* pair, double value);
/// Frees a pair and its ranges; null is ignored.
void thresholds_free(threshold_pair* pair);
/// Sets a finite lower bound.
void range_set_low(value_range* range, double value);
/// Sets a finite upper bound.
void range_set_high(value_range* range, double value);
/// True when every given text contains '%' (true when neither is given).
bool thresholds_are_percent(const char* warning_text, const char* critical_text);

// Range texts and the verdict of a threshold pair, from arbitrary bytes.
// Input: one byte saying which texts are given (bit 0 warning, bit 1 critical),
// then the warning text, a NUL, the critical text. Each parsed range is checked
// field by field against the reading rules of the range syntax, and every
// verdict against the pair's ranges evaluated here; boundary values are probed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "probe.h"
#include "thresholds.h"

namespace {

struct expected_range {
    bool refused;
    double low;
    double high;
    bool low_unbounded;
    bool high_unbounded;
    int32_t alert_mode;
};

// [@][start:]end read step by step: '~' starts an unbounded start part, numbers
// are whatever strtod reads at the start of a part, an empty end part is +inf.
expected_range read_range(const char* text) {
    expected_range e{false, 0, 0, false, true, ALERT_WHEN_OUTSIDE};
    const char* rest = text;
    if (*rest == '@') {
        e.alert_mode = ALERT_WHEN_INSIDE;
        ++rest;
    }
    if (const char* colon = strchr(rest, ':')) {
        if (*rest == '~')
            e.low_unbounded = true;
        else
            e.low = strtod(rest, nullptr);
        rest = colon + 1;
    }
    if (*rest == '\0')
        return e;
    e.high = strtod(rest, nullptr);
    e.high_unbounded = false;
    e.refused = !e.low_unbounded && !(e.high >= e.low);
    return e;
}

bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || memcmp(&a, &b, sizeof a) == 0;
}

bool lies_inside(const value_range* r, double v) {
    return (r->low_unbounded || v >= r->low) && (r->high_unbounded || v <= r->high);
}

int expected_trigger(const value_range* r, double v) {
    bool inside = lies_inside(r, v);
    return r->alert_mode == ALERT_WHEN_INSIDE ? (inside ? 1 : 0) : (inside ? 0 : 1);
}

void check_range(const char* text) {
    expected_range e = read_range(text);
    value_range* r = range_parse(text);
    if (e.refused) {
        if (r != nullptr)
            abort();
        return;
    }
    if (r == nullptr || r->alert_mode != e.alert_mode || r->low_unbounded != e.low_unbounded ||
        r->high_unbounded != e.high_unbounded)
        abort();
    if (!e.low_unbounded && !same_double(r->low, e.low))
        abort();
    if (!e.high_unbounded && !same_double(r->high, e.high))
        abort();
    free(r);
}

// Values around every finite bound, and the usual suspects.
std::vector<double> probe_values(const threshold_pair* pair) {
    std::vector<double> values = {-INFINITY, -1e300, -1, -0.5, -0.0, 0, 0.5, 1, 10, 1e300, INFINITY, NAN};
    for (const value_range* r : {pair->warning_range, pair->critical_range}) {
        if (r == nullptr)
            continue;
        for (double bound : {r->low, r->high}) {
            values.push_back(bound);
            values.push_back(nextafter(bound, -INFINITY));
            values.push_back(nextafter(bound, INFINITY));
        }
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const unsigned which = data[0];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = body.find('\0');
    const std::string warning = body.substr(0, nul);
    const std::string critical = nul == std::string::npos ? std::string() : body.substr(nul + 1);
    // The critical text ends at its own NUL, as a command-line argument would.
    const char* warning_text = (which & 1) != 0 ? warning.c_str() : nullptr;
    const char* critical_text = (which & 2) != 0 ? critical.c_str() : nullptr;

    check_range(warning.c_str());
    check_range(critical.c_str());

    const bool refused = (warning_text != nullptr && read_range(warning_text).refused) ||
                         (critical_text != nullptr && read_range(critical_text).refused);
    threshold_pair untouched{};
    threshold_pair* pair = &untouched;
    int result = thresholds_parse(&pair, warning_text, critical_text);
    if (result != (refused ? 1 : 0))
        abort();
    if (refused) {
        if (pair != &untouched)
            abort();
        return 0;
    }
    if ((pair->warning_range != nullptr) != (warning_text != nullptr) ||
        (pair->critical_range != nullptr) != (critical_text != nullptr))
        abort();
    for (double value : probe_values(pair)) {
        for (const value_range* r : {pair->warning_range, pair->critical_range})
            if (r != nullptr && range_triggers(r, value) != expected_trigger(r, value))
                abort();
        unsigned want = PROBE_OK;
        if (pair->critical_range != nullptr && expected_trigger(pair->critical_range, value) == 1)
            want = PROBE_CRITICAL;
        else if (pair->warning_range != nullptr && expected_trigger(pair->warning_range, value) == 1)
            want = PROBE_WARNING;
        if (thresholds_status(pair, value) != want)
            abort();
    }
    thresholds_free(pair);
    return 0;
}

// Performance-data labels from outside text: plain names unchanged, control
// bytes and DEL made '?', quotes around labels with a blank, '=' or a quote.
#include "perfdata_label.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct label_case {
    const char* name;
    const char* label;
};

TEST(perfdata_label, keeps_plain_names_and_quotes_the_others) {
    const label_case cases[] = {
        // Real image names, bytes from 0x80 up and the other printable bytes stay as they are.
        {"nginx", "containers_nginx"},
        {"registry.example.com:5000/team/api:2.4.1", "containers_registry.example.com:5000/team/api:2.4.1"},
        {"sha256:4e5f@x|y\"z\\", "containers_sha256:4e5f@x|y\"z\\"},
        {"\xc3\xa9t\xc3\xa9", "containers_\xc3\xa9t\xc3\xa9"},
        {"", "containers_"},
        // A line feed, a carriage return, a tab, other control bytes and DEL: one '?' each, no quotes.
        {"x\nvessel containers OK: 0", "'containers_x?vessel containers OK: 0'"},
        {"a\r\n", "containers_a??"},
        {"\t\x01\x1f\x7f", "containers_????"},
        // A blank, '=' or a single quote: the whole label in quotes, each quote inside doubled.
        {"a b=1 | c=2", "'containers_a b=1 | c=2'"},
        {"a=b", "'containers_a=b'"},
        {"it's", "'containers_it''s'"},
        {"'", "'containers_'''"},
        {"''x\n", "'containers_''''x?'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
        char* label = perfdata_label("containers_", c.name);
        EXPECT_EQ(std::string(label), c.label);
        free(label);
    }
}

}  // namespace

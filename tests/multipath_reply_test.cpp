// The judgement of the daemon's path list: which lines count as faulty, what the verbose listing shows, and
// refused commands. Replies are shaped like the daemon's "show paths" output, current and old style.
#include "multipath_reply.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char header[] = "hcil    dev dev_t pri dm_st  chk_st dev_st  next_check\n";
const char healthy[] = "3:0:0:1 sdb 8:16  50  active ready  running XXXXXXXXXX 19/20\n";
const char failed[] = "3:0:1:1 sdc 8:32  10  failed faulty running orphan\n";
const char mark[] = " \\ faulty path detected!\n";

struct judged {
    int faulty;
    std::string listing;
    std::string failure;  // the reason handed back for a refused command
};

judged judge(const std::string& reply, bool verbose = true) {
    regex_t pattern;
    EXPECT_EQ(regcomp(&pattern, healthy_path_pattern, REG_EXTENDED | REG_NOSUB), 0);
    // The probe's buffer: the reply followed by a NUL.
    std::string buffer = reply;
    char* listing_text = nullptr;
    size_t listing_size = 0;
    FILE* listing = verbose ? open_memstream(&listing_text, &listing_size) : nullptr;
    const char* failure = nullptr;
    judged result;
    result.faulty = multipath_reply_judge(buffer.data(), &pattern, listing, &failure);
    if (listing != nullptr) {
        fclose(listing);
        result.listing.assign(listing_text, listing_size);
        free(listing_text);
    }
    if (failure != nullptr) {
        EXPECT_GE(failure, buffer.data());
        EXPECT_LT(failure, buffer.data() + buffer.size());
        result.failure = failure;
    }
    regfree(&pattern);
    return result;
}

struct reply_case {
    const char* what;
    std::string reply;
    int faulty;
};

TEST(multipath_reply_judge, counts_the_path_lines_without_active_and_ready) {
    const std::string h = header;
    const reply_case cases[] = {
        {"empty reply", "", 0},
        {"header only", h, 0},
        {"no paths: the daemon answers ok alone", "ok\n", 0},
        {"healthy current style", h + healthy + "3:0:0:2 sdd 8:48  50  active ready  running XXXXX..... 9/20\n", 0},
        {"one failed path", h + healthy + failed, 1},
        {"checker still pending", h + "3:0:0:2 sdd 8:48  50  active i/o pending running XXX....... 3/20\n", 1},
        {"two faulty paths", h + failed + healthy + "3:0:1:2 sde 8:64  10  failed ghost running orphan\n", 2},
        {"old bracketed style healthy",
         "hcil    dev dev_t pri dm_st   chk_st   next_check\n"
         "3:0:0:1 sdb 8:16  1   [active][ready] XXXXXXXXXX 19/20\n",
         0},
        {"old bracketed style failed", h + "3:0:0:1 sdb 8:16  1   [failed][faulty] XX........ 4/20\n", 1},
        {"tabs around the words", h + "x\tactive\tready\ty\n", 0},
        {"brackets around one word only", h + "x [active] ready y\n", 0},
        {"words glued together", h + "x activeready y\n", 0},
        {"leading newlines: first non-empty line is the header", "\n\n" + h + failed, 1},
        {"empty lines between paths count for nothing", h + "\n\n" + healthy + "\n\n\n" + healthy, 0},
        {"a line of blanks is a path line, and faulty", h + " \t \n", 1},
        {"ready at the end of the line, no blank after it", h + "3:0:0:1 sdb 8:16 50 active ready", 1},
        {"capitals do not count", h + "3:0:0:1 sdb 8:16 50 ACTIVE READY running\n", 1},
        {"active glued to a preceding word", h + "3:0:0:1 sdb 8:16 50 inactive ready running\n", 1},
        {"no blank before active",
         h + "3:0:0:1 sdb 8:16 50\x01"
             "active ready running\n",
         1},
        {"the header itself is never judged", "3:0:1:1 sdc 8:32  10  failed faulty running orphan\n", 0},
        {"text ends at its first NUL", h + healthy + std::string("\0", 1) + failed + failed, 0},
        {"fail later in the list is a path line", h + "fail\n", 1},
        {"a first line that only starts with fail is the header", "failover\n" + std::string(healthy), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        judged verbose = judge(c.reply);
        EXPECT_EQ(verbose.faulty, c.faulty);
        EXPECT_EQ(verbose.failure, "");
        EXPECT_EQ(judge(c.reply, false).faulty, c.faulty);
    }
}

TEST(multipath_reply_judge, lists_every_non_empty_line_and_marks_the_faulty_ones) {
    judged result = judge(std::string("\n") + header + healthy + "\n" + failed + "3:0:1:2 sde 8:64 10 failed faulty");
    EXPECT_EQ(result.faulty, 2);
    EXPECT_EQ(result.listing,
              std::string(header) + healthy + failed + mark + "3:0:1:2 sde 8:64 10 failed faulty\n" + mark);
    EXPECT_EQ(judge("").listing, "");
    EXPECT_EQ(judge(header).listing, header);
}

TEST(multipath_reply_judge, a_refused_command_hands_back_the_daemon_reason) {
    const std::pair<std::string, std::string> cases[] = {
        {"fail\ntimeout\n", "timeout"},
        {"\nfail\n\ntimeout", "timeout"},
        {"fail\n", "fail"},
        {"fail", "fail"},
        {"fail\nmap or partition in use\n\nretry later\n", "map or partition in use retry later"},
    };
    for (const auto& [reply, reason] : cases) {
        SCOPED_TRACE(reply);
        judged result = judge(reply);
        EXPECT_EQ(result.faulty, -1);
        EXPECT_EQ(result.failure, reason);
        EXPECT_EQ(result.listing, "");
    }
}

}  // namespace

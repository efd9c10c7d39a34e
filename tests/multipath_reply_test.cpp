// The judgement of the daemon's answers: the verdict of each pair of states a daemon prints, which "show paths"
// lines count as healthy, standby, pending, faulty or a disk in no map, what the verbose listing shows, the answers
// that are no list, and the healthy paths per map of "show topology".
//
// The header and the path lines of the current style (with their trailing blanks) are lines multipathd 0.9.4
// wrote on Debian 12. The bracketed lines are built from the print formats of the older daemons' sources
// (0.4.8 and before: "%i %d %D %p %t%T %C"), for which no daemon was at hand; so are the trees whose
// case names the print code's shapes (terminal sequences, bracketed trees).
#include "multipath_reply.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

const std::string header = "hcil    dev dev_t pri dm_st  chk_st dev_st  next_check \n";
const std::string healthy = "2:0:0:0 sdb 8:16  1   active ready  running XXXXXXXXXX 4/4   \n";
const std::string offline = "2:0:0:0 sdb 8:16  1   failed faulty offline XXXXXXXXXX 2/2   \n";
const std::string failed = "3:0:0:0 sda 8:0   50  failed faulty running XX........ 2/8   \n";
const std::string orphan_header = "hcil    dev dev_t pri dm_st chk_st dev_st  next_check\n";
const std::string orphan = "2:0:0:0 sda 8:0   1   undef undef  unknown orphan    \n";
const char mark[] = " \\ faulty path detected!\n";
// What multipathd 0.9.4 answered to "show paths" in the lab guest (Debian 12): one disk of the kernel's SCSI
// target through three tcm_loop hosts, the third behind a target port group in the ALUA state Standby.
const std::string standby_paths = harness::fixture_text("fixtures/multipath/paths-standby");

// A line as a report quotes it: without its trailing blanks and newline.
std::string trimmed(const std::string& line) {
    return line.substr(0, line.find_last_not_of(" \n") + 1);
}

struct judged {
    multipath_answer answer;
    path_census census;
    std::string listing;
    std::string text;  // the daemon's text handed back
};

std::string listed(FILE* stream, char** buffer, size_t* size) {
    fclose(stream);
    std::string text(*buffer, *size);
    free(*buffer);
    return text;
}

judged judge_paths(const std::string& reply) {
    std::string buffer = reply;  // the probe's buffer: the reply followed by a NUL
    char* listing_text = nullptr;
    size_t listing_size = 0;
    FILE* listing = open_memstream(&listing_text, &listing_size);
    const char* text = nullptr;
    judged result{};
    result.answer = multipath_paths_judge(buffer.data(), listing, &result.census, &text);
    result.listing = listed(listing, &listing_text, &listing_size);
    if (text != nullptr) {
        EXPECT_GE(text, buffer.data());
        EXPECT_LE(text, buffer.data() + buffer.size());
        result.text = text;
    }
    // Without a listing the verdict is the same.
    std::string again = reply;
    path_census quiet{};
    EXPECT_EQ(multipath_paths_judge(again.data(), nullptr, &quiet, &text), result.answer);
    EXPECT_EQ(quiet.faulty, result.census.faulty);
    EXPECT_EQ(quiet.standby, result.census.standby);
    return result;
}

struct path_case {
    const char* what;
    std::string reply;
    int healthy;
    int faulty;
    int orphans;
    int standby;
    int pending;
};

// Every pair of states a daemon prints, and its verdict. dm_st is snprint_dm_path_state of libmultipath/print.c
// (active, failed, undef: 0.4.9, 0.8.x and 0.9.x alike); chk_st is snprint_chk_state there: ready, faulty, shaky,
// ghost and undef in 0.4.9 (where a pending check prints undef), i/o pending and i/o timeout since 0.5.0,
// delayed since 0.6.0; wild, unchecked and removed print undef. The daemon counts a map's usable paths as those with
// PATH_UP or PATH_GHOST (count_active_paths, libmultipath/structs.c); it keeps a path's state while its check
// is in flight (check_path, multipathd/main.c), and the tur checker turns a check that outlasts its time into
// PATH_TIMEOUT (libmultipath/checkers/tur.c).
struct state_case {
    const char* states;
    multipath_path_verdict verdict;
};
const state_case state_table[] = {
    {"active ready", MULTIPATH_PATH_READY},
    {"active ghost", MULTIPATH_PATH_STANDBY},
    {"active i/o pending", MULTIPATH_PATH_PENDING},
    {"active i/o timeout", MULTIPATH_PATH_FAULTY},
    {"active faulty", MULTIPATH_PATH_FAULTY},
    {"active shaky", MULTIPATH_PATH_FAULTY},
    {"active delayed", MULTIPATH_PATH_FAULTY},
    {"active undef", MULTIPATH_PATH_FAULTY},
    {"failed ready", MULTIPATH_PATH_FAULTY},
    {"failed ghost", MULTIPATH_PATH_FAULTY},
    {"failed faulty", MULTIPATH_PATH_FAULTY},
    {"failed i/o pending", MULTIPATH_PATH_FAULTY},
    {"failed i/o timeout", MULTIPATH_PATH_FAULTY},
    {"failed shaky", MULTIPATH_PATH_FAULTY},
    {"failed delayed", MULTIPATH_PATH_FAULTY},
    {"failed undef", MULTIPATH_PATH_FAULTY},
    {"undef ready", MULTIPATH_PATH_FAULTY},
    {"undef ghost", MULTIPATH_PATH_FAULTY},
    {"undef i/o pending", MULTIPATH_PATH_FAULTY},
    {"undef undef", MULTIPATH_PATH_FAULTY},
    // Texts no daemon prints in these columns.
    {"active wild", MULTIPATH_PATH_FAULTY},
    {"active unchecked", MULTIPATH_PATH_FAULTY},
    {"active i/o", MULTIPATH_PATH_FAULTY},
    {"active pending", MULTIPATH_PATH_FAULTY},
    {"active Ready", MULTIPATH_PATH_FAULTY},
    {"activeready", MULTIPATH_PATH_FAULTY},
};

TEST(multipath_line_verdict, judges_each_pair_of_states_as_the_daemon_does) {
    for (const auto& c : state_table) {
        SCOPED_TRACE(c.states);
        // In the columns of "show paths", of a tree's path line, and in the bracketed style of old daemons.
        const std::string states = c.states;
        // Appended piece by piece: GCC 12's Release build draws a false -Wrestrict from "[" + std::string.
        const std::string bracketed =
            std::string("[")
                .append(states.substr(0, states.find(' ')))
                .append("][")
                .append(states.find(' ') == std::string::npos ? "" : states.substr(states.find(' ') + 1))
                .append("]");
        EXPECT_EQ(multipath_line_verdict(("4:0:1:0 sdc 8:32  1   " + states + "  running XXXXXXXXXX 4/4").c_str()),
                  c.verdict);
        EXPECT_EQ(multipath_line_verdict(("  `- 4:0:1:0 sdc 8:32 " + states + " running").c_str()), c.verdict);
        EXPECT_EQ(multipath_line_verdict((" \\_ 4:0:1:0 sdc 8:32  " + bracketed).c_str()), c.verdict);
    }
}

TEST(multipath_paths_judge, counts_healthy_faulty_and_orphan_lines) {
    const path_case cases[] = {
        {"header only", header, 0, 0, 0, 0, 0},
        {"healthy", header + healthy + healthy, 2, 0, 0, 0, 0},
        {"offline in the kernel, failed by the daemon", header + healthy + offline + failed, 1, 2, 0, 0, 0},
        {"a disk in no map is no faulty path", orphan_header + orphan + healthy + healthy, 2, 0, 1, 0, 0},
        {"only disks in no map", orphan_header + orphan + orphan, 0, 0, 2, 0, 0},
        {"orphan beside a failed path", header + orphan + failed, 0, 1, 1, 0, 0},
        {"orphan with a failed dm state is no line a daemon writes: judged",
         header + "3:0:1:1 sdc 8:32  10  failed faulty running orphan\n", 0, 1, 0, 0, 0},
        {"orphan not last: a path line", header + "2:0:0:0 sda 8:0   50  undef undef  orphan XX 1/2\n", 0, 1, 0, 0, 0},
        {"checker pending: neither healthy nor faulty",
         header + "3:0:0:2 sdd 8:48  50  active i/o pending running XXX....... 3/20\n", 0, 0, 0, 0, 1},
        {"a standby path beside two active ones", standby_paths, 2, 0, 0, 1, 0},
        {"CR LF line ends", "hcil dev dev_t pri dm_st chk_st dev_st next_check\r\n" + trimmed(healthy) + "\r\n", 1, 0,
         0, 0, 0},
        {"bracketed style",
         "hcil    dev dev_t pri dm_st   chk_st   next_check\n"
         "3:0:0:1 sdb 8:16  1   [active][ready] XXXXXXXXXX 19/20\n"
         "3:0:0:2 sdc 8:32  1   [failed][faulty] X......... 2/20\n"
         "3:0:0:3 sdd 8:48  1   [undef][ready] [orphan]\n",
         1, 1, 1, 0, 0},
        {"leading blank lines: the header is the first written line", "\n \r\n\n" + header + failed, 0, 1, 0, 0, 0},
        {"empty lines between paths count for nothing", header + "\n\n" + healthy + "\n\n\n" + healthy, 2, 0, 0, 0, 0},
        {"a line of blanks after the header is a path line, and faulty", header + " \t \n", 0, 1, 0, 0, 0},
        {"ready at the end of the line, no blank after it", header + "3:0:0:1 sdb 8:16 50 active ready", 1, 0, 0, 0, 0},
        {"active glued to ready is one word", header + "3:0:0:1 sdb 8:16 50 activeready running\n", 0, 1, 0, 0, 0},
        {"capitals do not count", header + "3:0:0:1 sdb 8:16 50 ACTIVE READY running\n", 0, 1, 0, 0, 0},
        {"active glued to a preceding word", header + "3:0:0:1 sdb 8:16 50 inactive ready running\n", 0, 1, 0, 0, 0},
        {"text ends at its first NUL", header + healthy + std::string("\0", 1) + failed, 1, 0, 0, 0, 0},
        {"fail later in the list is a path line", header + "fail\n", 0, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        judged result = judge_paths(c.reply);
        EXPECT_EQ(result.answer, MULTIPATH_LIST);
        EXPECT_EQ(result.census.healthy, c.healthy);
        EXPECT_EQ(result.census.faulty, c.faulty);
        EXPECT_EQ(result.census.orphans, c.orphans);
        EXPECT_EQ(result.census.standby, c.standby);
        EXPECT_EQ(result.census.pending, c.pending);
        EXPECT_EQ(result.text, "");
    }
}

TEST(multipath_paths_judge, marks_standby_and_pending_paths_as_such) {
    const std::string pending = "3:0:0:2 sdd 8:48  50  active i/o pending running XXX....... 3/20\n";
    judged result = judge_paths(standby_paths + pending);
    // The fixture's standby path is its last line.
    const std::string expected = standby_paths + " \\ standby path\n" + pending + " \\ path check in flight\n";
    EXPECT_EQ(result.listing, expected);
    EXPECT_EQ(result.census.standby, 1);
    EXPECT_EQ(result.census.pending, 1);
    EXPECT_EQ(result.census.faulty, 0);
}

TEST(multipath_paths_judge, lists_every_line_and_marks_only_faulty_paths) {
    judged result = judge_paths("\n" + header + healthy + "\n" + orphan + failed + "3:0:1:2 sde 8:64 10 failed faulty");
    EXPECT_EQ(result.census.faulty, 2);
    EXPECT_EQ(result.listing, header + healthy + orphan + failed + mark + "3:0:1:2 sde 8:64 10 failed faulty\n" + mark);
    EXPECT_EQ(judge_paths("ok\n").listing, "");
    EXPECT_EQ(judge_paths("fail\ntimeout\n").listing, "");
}

struct answer_case {
    const char* what;
    std::string reply;
    multipath_answer answer;
    std::string text;
};

// Answers of the daemon that are no list, as its sources write them, and texts that only look like one.
const answer_case no_list_cases[] = {
    {"no paths known: ok", std::string("ok\n\0", 4), MULTIPATH_NONE, ""},
    {"ok with trailing blanks", "ok \r\n", MULTIPATH_NONE, ""},
    {"busy: timeout", std::string("timeout\n\0", 9), MULTIPATH_BUSY, "timeout"},
    {"busy: timeout with CR LF", "timeout\r\n", MULTIPATH_BUSY, "timeout"},
    {"busy: fail with the reason timeout", "\nfail\n\ntimeout", MULTIPATH_BUSY, "timeout"},
    {"fail", std::string("fail\n\0", 6), MULTIPATH_OTHER, "fail"},
    {"fail with CR LF", "fail\r\n", MULTIPATH_OTHER, "fail"},
    {"fail with trailing blanks", "fail \t \n", MULTIPATH_OTHER, "fail"},
    {"fail with reasons", "fail\nmap or partition in use\n\nretry later\n", MULTIPATH_OTHER,
     "map or partition in use retry later"},
    {"permission refused", "permission deny: need to be root", MULTIPATH_OTHER, "permission deny: need to be root"},
    {"help text of an unknown command",
     "show nonsense \n: not found\nmultipath-tools v0.9.4 (12/19, 2022)\nCLI commands reference:\n list|show paths\n",
     MULTIPATH_OTHER,
     "show nonsense : not found multipath-tools v0.9.4 (12/19, 2022) CLI commands reference:  list?show paths"},
    {"ok followed by more text", "ok\n\nmore\n", MULTIPATH_OTHER, "ok more"},
    {"timeout followed by more text", "timeout\nlater\n", MULTIPATH_OTHER, "timeout later"},
    {"a first line that only starts with fail", "failover\n" + healthy, MULTIPATH_OTHER,
     "failover " + trimmed(healthy)},
    {"a path line without a header", failed, MULTIPATH_OTHER, trimmed(failed)},
    {"a header without the state columns", "hcil dev dev_t pri\n", MULTIPATH_OTHER, "hcil dev dev_t pri"},
    {"empty reply", "", MULTIPATH_EMPTY, ""},
    {"NUL bytes only", std::string(16, '\0'), MULTIPATH_EMPTY, ""},
    {"newlines and blanks only", "\n \r\n\t\n", MULTIPATH_EMPTY, ""},
    {"control bytes and a bar are replaced", "fail\nbad\x01\x7f|x\tz\n", MULTIPATH_OTHER, "bad???x?z"},
};

TEST(multipath_paths_judge, tells_the_answers_that_are_no_list) {
    for (const auto& c : no_list_cases) {
        SCOPED_TRACE(c.what);
        judged result = judge_paths(c.reply);
        EXPECT_EQ(result.answer, c.answer);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.census.faulty, 0);
        EXPECT_EQ(result.listing, "");
    }
}

TEST(multipath_paths_judge, a_long_text_is_cut_on_a_character_boundary) {
    // 199 ASCII bytes, then "é" (2 bytes) across the cut at 200: the whole character goes.
    const std::string reply = "fail\n" + std::string(199, 'a') + "\xc3\xa9" + "tail\n";
    judged result = judge_paths(reply);
    EXPECT_EQ(result.answer, MULTIPATH_OTHER);
    EXPECT_EQ(result.text, std::string(199, 'a'));
    // A text of exactly the limit stays whole.
    const std::string exact = std::string(198, 'b') + "\xc3\xa9";
    EXPECT_EQ(judge_paths("fail\n" + exact).text, exact);
}

TEST(multipath_orphan_line, recognises_the_marks_of_each_daemon_generation) {
    const std::pair<std::string, bool> cases[] = {
        {orphan, true},
        {"2:0:0:0 sda 8:0   1   undef ready  running orphan", true},  // 0.4.9: the checker of an orphan ran
        {"#:#:#:# sdz #:#   -1  undef undef  unknown orphan", true},
        {"3:0:0:3 sdd 8:48  1   [undef][ready] [orphan]", true},
        {"3:0:0:3 sdd 8:48  1   [failed][faulty] [orphan]", false},
        {"3:0:1:1 sdc 8:32  10  failed faulty running orphan", false},
        {"2:0:0:0 sda 8:0   50  undef undef  unknown orphans", false},
        {"2:0:0:0 sda 8:0   50  undef undef  unknown [orphan]", false},
        {"undef orphan", false},
        {healthy, false},
    };
    for (const auto& [line, orphan_line] : cases) {
        SCOPED_TRACE(line);
        // A line as the judgement hands it over: without its newline.
        EXPECT_EQ(multipath_orphan_line(line.substr(0, line.find('\n')).c_str()), orphan_line);
    }
}

struct mapped {
    multipath_answer answer;
    map_census census;
    std::string weakest;
    std::string listing;
    std::string text;
};

mapped judge_maps(const std::string& reply) {
    std::string buffer = reply;
    char* listing_text = nullptr;
    size_t listing_size = 0;
    FILE* listing = open_memstream(&listing_text, &listing_size);
    const char* text = nullptr;
    mapped result{};
    result.answer = multipath_maps_judge(buffer.data(), listing, &result.census, &text);
    result.listing = listed(listing, &listing_text, &listing_size);
    if (result.census.weakest != nullptr)
        result.weakest = result.census.weakest;
    if (text != nullptr)
        result.text = text;
    return result;
}

// Trees of "show topology" as multipathd 0.9.4 wrote them in the lab guest (Debian 12, two scsi_debug hosts
// presenting two units, find_multipaths no): both maps whole; the first after one of its paths was deleted;
// the first with a path taken offline in the kernel.
const std::string two_maps = harness::fixture_text("fixtures/multipath/topology-whole");
const std::string one_path_removed = harness::fixture_text("fixtures/multipath/topology-path-removed");
const std::string one_path_offline = harness::fixture_text("fixtures/multipath/topology-path-offline");
// A map without path groups, as the print code writes it (heading and properties only).
const std::string map_without_paths =
    "mpathc dm-2 Linux,scsi_debug\n"
    "size=8.0M features='0' hwhandler='1 alua' wp=rw\n";

struct map_case {
    const char* what;
    std::string reply;
    int maps;
    int fewest;
    std::string weakest;
};

TEST(multipath_maps_judge, finds_the_map_with_the_fewest_healthy_paths) {
    const map_case cases[] = {
        {"two maps, two healthy paths each: the first is named", two_maps, 2, 2, "1Linux_scsi_debug_2000"},
        {"a path deleted: the map runs on one", one_path_removed, 2, 1, "1Linux_scsi_debug_2000"},
        {"a path offline", one_path_offline, 1, 1, "1Linux_scsi_debug_2000"},
        {"ties: the first map",
         one_path_offline +
             "mpathd dm-3 x\nsize=1M features='0' hwhandler='0' wp=rw\n`-+- policy='x' prio=1 status=active\n"
             "  `- 6:0:0:0 sdf 8:80 active ready running\n",
         2, 1, "1Linux_scsi_debug_2000"},
        {"a map without paths counts 0", two_maps + map_without_paths, 3, 0, "mpathc"},
        {"bold sequences of a daemon on a terminal",
         "\x1b[1mmpatha (3333333300000003e8) dm-0 Linux,scsi_debug\x1b[0m\n"
         "size=8.0M features='0' hwhandler='0' wp=rw\n`-+- policy='round-robin 0' prio=1 status=active\n"
         "  `- 2:0:0:0 sdb 8:16 active ready running\n",
         1, 1, "mpatha"},
        {"a name with a bar and a control byte is cleaned",
         "mp|a\x01 dm-0 x\nsize=1M features='0' hwhandler='0' wp=rw\n", 1, 0, "mp?a?"},
        {"CR LF line ends",
         "mpatha dm-0 x\r\nsize=1M features='0' hwhandler='0' wp=rw\r\n`-+- policy='x' prio=1 status=active\r\n"
         "  `- 2:0:0:0 sdb 8:16 active ready running\r\n",
         1, 1, "mpatha"},
        {"bracketed style of old daemons",
         "mpath0 (3600a0b800011a1ee0000040646828cc5) dm-0 IBM,1815\n[size=8.0M][features=0][hwhandler=0][rw]\n"
         "\\_ round-robin 0 [prio=1][active]\n \\_ 2:0:0:0 sdb 8:16  [active][ready]\n"
         " \\_ 3:0:0:0 sdc 8:32  [failed][faulty]\n",
         1, 1, "mpath0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mapped result = judge_maps(c.reply);
        EXPECT_EQ(result.answer, MULTIPATH_LIST);
        EXPECT_EQ(result.census.maps, c.maps);
        EXPECT_EQ(result.census.fewest_healthy, c.fewest);
        EXPECT_EQ(result.weakest, c.weakest);
        EXPECT_EQ(result.text, "");
    }
    EXPECT_EQ(judge_maps(two_maps + "\n" + map_without_paths).listing, two_maps + map_without_paths);
}

TEST(multipath_maps_judge, tells_the_answers_that_are_no_tree) {
    for (const auto& c : no_list_cases) {
        // "ok" alone is no map at all; the rest as for the path list. A path list is no tree.
        SCOPED_TRACE(c.what);
        mapped result = judge_maps(c.reply);
        EXPECT_EQ(result.answer, c.answer);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.census.maps, 0);
        EXPECT_EQ(result.weakest, "");
        EXPECT_EQ(result.listing, "");
    }
    const std::pair<std::string, std::string> trees[] = {
        {header + healthy, trimmed(header) + " " + trimmed(healthy)},
        {"mpatha dm-0 x\n", "mpatha dm-0 x"},
        {"mpatha dm-0 x\n\nfeatures=0\nmore\n", "mpatha dm-0 x features=0 more"},
        {"size=1M features='0'\nmpatha\n", "size=1M features='0' mpatha"},
    };
    for (const auto& [reply, text] : trees) {
        SCOPED_TRACE(reply);
        mapped result = judge_maps(reply);
        EXPECT_EQ(result.answer, MULTIPATH_OTHER);
        EXPECT_EQ(result.text, text);
    }
}

}  // namespace

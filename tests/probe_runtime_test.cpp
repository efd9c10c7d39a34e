// Program identity, status words, the fatal report, the check of standard
// output at exit, allocation, strict numbers and the positional delay and count
// arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "harness.h"
#include "probe.h"

// Under AddressSanitizer a request the allocator cannot meet ends the process
// in the sanitizer instead of returning null; the allocation tests need null.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

// Expected results for one argv[0]: name is the text after the last slash, short_name the text
// after the first underscore of name, or the whole name where it has none.
struct name_case {
    const char* argv0;
    const char* name;
    const char* short_name;
};

TEST(probe_set_name, takes_base_name_and_text_after_first_underscore) {
    // "x_y_z" separates a cut at the first underscore from one at the last: the short name is
    // "y_z", not "z". "/opt/dir/" ends in a slash, so nothing is left after it and both names are
    // empty, where basename(1) would give "dir".
    const name_case cases[] = {
        {"/usr/lib/probes/probe_hba", "probe_hba", "hba"},
        {"probe_hba", "probe_hba", "hba"},
        {"x_y_z", "x_y_z", "y_z"},
        {"plain", "plain", "plain"},
        {"/opt/dir/", "", ""},
        {"./a/b_c", "b_c", "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        // This sets the names in the test process itself, and they stay set after the test. Tests
        // that compare a report's prefix therefore set their own name first.
        probe_set_name(c.argv0);
        EXPECT_STREQ(probe_name, c.name);
        EXPECT_STREQ(probe_short_name, c.short_name);
    }
}

TEST(probe_set_name, null_argv0_is_fatal) {
    // A fatal call ends its process, so it runs in a child. The expected prefix is the plain word
    // "probe", whatever name an earlier test left behind.
    auto result = harness::run_in_child([] { probe_set_name(nullptr); });
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "probe: A NULL argv[0] was passed through an exec system call\n");
    EXPECT_EQ(result.err, "");
}

TEST(status_label, gives_each_word_and_unknown_for_the_rest) {
    // 4 is the last status with a word of its own. 5 and 4000000000 check that a status beyond the
    // known words gives UNKNOWN instead of being used as an index out of range.
    const std::pair<unsigned, const char*> cases[] = {
        {0, "OK"},        {1, "WARNING"}, {2, "CRITICAL"},         {3, "UNKNOWN"},
        {4, "DEPENDENT"}, {5, "UNKNOWN"}, {4000000000u, "UNKNOWN"}};
    for (const auto& [status, word] : cases)
        EXPECT_STREQ(status_label(status), word) << status;
}

TEST(probe_fail, prints_one_line_on_stdout_and_exits_with_the_status) {
    // Set in the parent: the child starts with a copy of this name and prints it as the prefix.
    probe_set_name("/x/probe_test");
    auto plain = harness::run_in_child([] {
        fputs("earlier output ", stdout);  // buffered text comes out first
        probe_fail(PROBE_UNKNOWN, 0, "cannot do %s", "it");
    });
    EXPECT_EQ(plain.exit_code, 3);
    EXPECT_EQ(plain.out, "earlier output probe_test: cannot do it\n");
    EXPECT_EQ(plain.err, "");

    // The second argument is an errno value. ENOENT adds its system text in parentheses, while the
    // 0 in the case above adds nothing.
    auto with_error = harness::run_in_child([] { probe_fail(PROBE_CRITICAL, ENOENT, "error opening %s", "/x"); });
    EXPECT_EQ(with_error.exit_code, 2);
    EXPECT_EQ(with_error.out, "probe_test: error opening /x (No such file or directory)\n");
}

// Where a child's standard output goes: the capturing pipe, /dev/full, nowhere, or a pipe nobody reads
// (SIGPIPE at its default action, as a shell leaves it).
enum class output_target { pipe, full, closed, broken_pipe };

// Rearranges descriptor 1 of the calling process, so it belongs inside a child. For the target
// pipe no branch applies and the output stays with the harness.
void send_output_to(output_target target) {
    if (target == output_target::broken_pipe) {
        int ends[2];
        // 126 is none of the exit codes the cases expect, so a failed setup cannot pass for a
        // result.
        if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0)
            _exit(126);
        // With the read end closed the pipe has no reader, and each write to it raises SIGPIPE or
        // fails with EPIPE. Left open, it would let the status line vanish into the pipe's buffer
        // as a successful write.
        close(ends[0]);
        close(ends[1]);
        // At its default action SIGPIPE kills the process before any exit code is chosen. The
        // expected 3 thus also requires that the signal no longer has this effect when the line is
        // written.
        signal(SIGPIPE, SIG_DFL);
    } else if (target == output_target::full) {
        // Opening /dev/full succeeds and writing to it fails with ENOSPC. As stdout is buffered,
        // printf itself can succeed and the error shows only when the buffer is flushed.
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    } else if (target == output_target::closed) {
        close(STDOUT_FILENO);
    }
}

struct output_case {
    const char* what;
    output_target target;
    void (*finish)();  // prints and ends the process
    int exit_code;
};

// Ends with exit, not _exit, because the check of standard output runs at exit. The result of
// printf is ignored on purpose: the check has to notice the loss.
[[noreturn]] void status_line_then_exit() {
    printf("test CRITICAL - a status line\n");
    exit(PROBE_CRITICAL);
}
[[noreturn]] void fatal_report() {
    probe_fail(PROBE_CRITICAL, 0, "a fatal report");
}
// With no output there is nothing to lose, so even a full device leaves the status at 0.
[[noreturn]] void nothing_then_exit() {
    exit(PROBE_OK);
}

// Whatever its status, a run whose output could not all be written ends with 3: a
// scheduler that read no line must not take 0, 1 or 2 as a verdict.
TEST(probe_watch_output, a_line_that_cannot_be_written_ends_with_unknown) {
    const output_case cases[] = {
        {"status line, written", output_target::pipe, status_line_then_exit, 2},
        {"status line, output full", output_target::full, status_line_then_exit, 3},
        {"status line, output closed", output_target::closed, status_line_then_exit, 3},
        {"fatal report, written", output_target::pipe, fatal_report, 2},
        {"fatal report, output full", output_target::full, fatal_report, 3},
        {"fatal report, output closed", output_target::closed, fatal_report, 3},
        {"status line, a broken pipe", output_target::broken_pipe, status_line_then_exit, 3},
        {"fatal report, a broken pipe", output_target::broken_pipe, fatal_report, 3},
        {"nothing printed, output full", output_target::full, nothing_then_exit, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = harness::run_in_child([&c] {
            // The output is broken before any probe code runs in the child, as a probe would find
            // it at its start. finish comes last because it does not return.
            send_output_to(c.target);
            probe_set_name("probe_test");
            c.finish();
        });
        EXPECT_EQ(result.exit_code, c.exit_code);
        // The lost line is told by the exit code alone; nothing goes to stderr instead.
        EXPECT_EQ(result.err, "");
    }
}

// A closed descriptor would be the number of the next file or socket opened: the status
// line would then go into it. /dev/null holds each closed standard descriptor, read-only on
// standard output, where writing must fail.
TEST(probe_watch_output, holds_the_place_of_closed_standard_descriptors) {
    auto result = harness::run_in_child([] {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        probe_watch_output();
        // A new descriptor takes the lowest free number. Without the placeholders the socket would
        // become 0, the number of the closed standard input; with them it lands above 2.
        int opened = socket(AF_UNIX, SOCK_STREAM, 0);
        // Writing to a closed descriptor fails with EBADF too, so this value alone does not show
        // that the place is held. The word "above" does that.
        int write_error = write(STDOUT_FILENO, "x", 1) < 0 ? errno : 0;
        fprintf(stderr, "%s %d", opened > STDERR_FILENO ? "above" : "taken", write_error);
        // stderr is unbuffered, so _exit loses nothing, and it skips the check at exit, which
        // could change the outcome.
        _exit(0);
    });
    EXPECT_EQ(result.err, "above " + std::to_string(EBADF));
}

TEST(allocation, blocks_are_zeroed_copied_and_resized) {
    auto* zeroed = static_cast<unsigned char*>(alloc_array(16, 4));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(zeroed[i], 0);
    // Marks the last of the 64 bytes, so that growing the block to 128 shows the old content was
    // carried over to its very end.
    zeroed[63] = 7;
    zeroed = static_cast<unsigned char*>(resize_block(zeroed, 128));
    EXPECT_EQ(zeroed[63], 7);
    free(zeroed);

    auto* bytes = static_cast<char*>(dup_bytes("abc", 2));
    // The copy is exactly 2 bytes with no NUL promised after them, hence the explicit length.
    EXPECT_EQ(std::string(bytes, 2), "ab");
    free(bytes);
    char* text = dup_string("hello");
    EXPECT_STREQ(text, "hello");
    free(text);
    char* formatted = format_alloc("%s=%d", "x", 42);
    EXPECT_STREQ(formatted, "x=42");
    free(formatted);
    free(alloc_zeroed(0));  // whatever the allocator gives for 0 bytes, no report
    // Resizing to 0 bytes gives null without the "memory exhausted" report, so null here is no
    // failure.
    EXPECT_EQ(resize_block(dup_string("x"), 0), nullptr);
}

TEST(allocation, failures_end_with_memory_exhausted) {
    probe_set_name("probe_test");
    auto huge = harness::run_in_child([] { (void)alloc_zeroed(SIZE_MAX / 2); });
    EXPECT_EQ(huge.exit_code, 3);
    EXPECT_EQ(huge.out, "probe_test: memory exhausted (Cannot allocate memory)\n");
    // The product of count and size does not fit in size_t. The caller must see the same report as
    // for a plain request that is too large, not a block of some wrapped size.
    auto overflow = harness::run_in_child([] { (void)alloc_array(SIZE_MAX / 2, 4); });
    EXPECT_EQ(overflow.exit_code, 3);
    EXPECT_EQ(overflow.out, "probe_test: memory exhausted (Cannot allocate memory)\n");
}

TEST(parse_long_or_fail, accepts_whole_base_10_numbers_only) {
    probe_set_name("probe_test");
    // Blanks and a plus sign are accepted in front, but a blank behind the number is refused
    // below. INT64_MAX is the largest value that passes.
    const std::pair<const char*, int64_t> accepted[] = {
        {"7", 7}, {" 7", 7}, {"+7", 7}, {"-12", -12}, {"9223372036854775807", INT64_MAX}};
    for (const auto& [text, value] : accepted)
        EXPECT_EQ(parse_long_or_fail(text, "what"), value) << text;

    // Malformed text is reported without a system error. Only a number outside the 64-bit range
    // carries the errno text in parentheses.
    const std::pair<const char*, const char*> refused[] = {
        {"5s", "probe_test: what: '5s'\n"},
        {"abc", "probe_test: what: 'abc'\n"},
        {"", "probe_test: what: ''\n"},
        {"7 ", "probe_test: what: '7 '\n"},
        {"0x10", "probe_test: what: '0x10'\n"},
        {"99999999999999999999", "probe_test: what: '99999999999999999999' (Numerical result out of range)\n"},
    };
    for (const auto& [text, line] : refused) {
        SCOPED_TRACE(text);
        // The init capture makes a plain variable of text, since C++17 does not let a lambda
        // capture a structured binding directly.
        auto result = harness::run_in_child([text = text] { parse_long_or_fail(text, "what"); });
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, line);
    }
}

// with_count false means a null count pointer is passed. Where fatal is set, delay and count are
// not compared.
struct sampling_case {
    std::vector<std::string> args;
    bool with_count;
    unsigned delay;
    unsigned count;
    const char* fatal;  // expected report, or null when accepted
};

TEST(read_sampling_arguments, applies_defaults_and_limits) {
    probe_set_name("probe_test");
    // Both limits are inclusive: 60 and 100 pass, 61 and 101 do not. A count of 0 is allowed, a
    // delay of 0 is not. Negative numbers get the "too large" report, as -1 does when taken as an
    // unsigned value.
    const sampling_case cases[] = {
        {{}, true, 1, 2, nullptr},
        {{"60"}, false, 60, 0, nullptr},
        {{"61"}, false, 0, 0, "probe_test: too large delay value (greater than 60)\n"},
        {{"0"}, false, 0, 0, "probe_test: delay must be positive integer\n"},
        {{"-1"}, false, 0, 0, "probe_test: too large delay value (greater than 60)\n"},
        {{"5s"}, false, 0, 0, "probe_test: failed to parse argument: '5s'\n"},
        {{" 7"}, true, 7, 2, nullptr},
        {{"+7", "100"}, true, 7, 100, nullptr},
        {{"3", "0"}, true, 3, 0, nullptr},
        {{"3", "101"}, true, 0, 0, "probe_test: too large count value (greater than 100)\n"},
        {{"3", "-1"}, true, 0, 0, "probe_test: too large count value (greater than 100)\n"},
        {{"3", "x"}, true, 0, 0, "probe_test: failed to parse argument: 'x'\n"},
        // A refused argument is shown cleaned: no second line, no performance data.
        {{"3", "1\nprobe OK | a=1\x7f"}, true, 0, 0, "probe_test: failed to parse argument: '1?probe OK ? a=1?'\n"},
        {{"3", "7", "junk"}, true, 3, 7, nullptr},
        {{"3", "junk"}, false, 3, 0, nullptr},  // without a count the second argument is ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Builds argv as main receives it: the program name, the arguments, then a null that argc
        // leaves out. The pointers lead into c.args, which outlives the call.
        std::vector<char*> argv{const_cast<char*>("probe_test")};
        for (const auto& arg : c.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int argc = static_cast<int>(argv.size() - 1);
        if (c.fatal != nullptr) {
            auto result = harness::run_in_child([&] {
                unsigned delay, count;
                // The 1 is the index of the first positional argument, just after the program
                // name.
                read_sampling_arguments(argc, argv.data(), 1, &delay, c.with_count ? &count : nullptr);
            });
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_EQ(result.out, c.fatal);
            continue;
        }
        unsigned delay = 0, count = 0;
        read_sampling_arguments(argc, argv.data(), 1, &delay, c.with_count ? &count : nullptr);
        EXPECT_EQ(delay, c.delay);
        if (c.with_count) {
            EXPECT_EQ(count, c.count);
        }
    }
}

TEST(read_timeout_argument, reads_seconds_like_the_delay_up_to_an_hour) {
    probe_set_name("probe_test");
    // A null text stands for an argument that was not given and yields the default of 10 seconds.
    const std::pair<const char*, unsigned> accepted[] = {{nullptr, 10}, {"1", 1}, {"3600", 3600}, {" +7", 7}};
    for (const auto& [text, seconds] : accepted)
        EXPECT_EQ(read_timeout_argument(text), seconds) << (text != nullptr ? text : "no argument");

    // "-9223372036854775808" still fits in 64 bits, so it gets the limit report and not the range
    // error. Its low 32 bits are all zero: narrowed before the check, it would be reported as 0.
    // The escaped question marks in "1?\?\?'" keep the compiler from reading a trigraph.
    const std::pair<const char*, const char*> refused[] = {
        {"0", "probe_test: timeout must be positive integer\n"},
        {"3601", "probe_test: too large timeout value (greater than 3600)\n"},
        {"-1", "probe_test: too large timeout value (greater than 3600)\n"},
        {"-9223372036854775808", "probe_test: too large timeout value (greater than 3600)\n"},
        {"10s", "probe_test: failed to parse argument: '10s'\n"},
        {"", "probe_test: failed to parse argument: ''\n"},
        {"1\r\n|", "probe_test: failed to parse argument: '1?\?\?'\n"},
        {"99999999999999999999",
         "probe_test: failed to parse argument: '99999999999999999999' (Numerical result out of range)\n"},
    };
    for (const auto& [text, line] : refused) {
        SCOPED_TRACE(text);
        auto result = harness::run_in_child([text = text] { read_timeout_argument(text); });
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, line);
    }
}

TEST(usage_frame, version_block_and_usage_exit_codes) {
    probe_set_name("/bin/probe_test");
    auto version = harness::run_in_child([] { print_version_and_exit(); });
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), "probe_test (quorvel) v" QUORVEL_VERSION "\n");
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 2);
    EXPECT_EQ(harness::run_in_child([] { finish_usage(stderr); }).exit_code, 3);
    EXPECT_EQ(harness::run_in_child([] { finish_usage(stdout); }).exit_code, 0);
}

}  // namespace

// Sysfs readers on fixture trees made in a temporary directory: the type-mask
// walk, first lines, numbers with their base prefixes, and key-value lines.
#include "sysfs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "probe.h"

namespace {

// Fatal reports carry the program name; children print it.
const bool named = (probe_set_name("sysfs_test"), true);

// Runs the readers on small real trees. SetUp makes a fresh directory before each fixture test,
// put and direct system calls fill it, the reader under test gets a printf-style format that
// rebuilds the path, and TearDown deletes the tree. Calls expected to end the process run in a
// child, so the test can check exit code and output and carry on. The remaining tests need no
// directory: they use paths that cannot be formatted and lines held in memory.
class sysfs : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array,
        // not a pointer to a literal.
        char pattern[] = "/tmp/sysfs_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
    }
    std::string put(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        FILE* file = fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            // Writes by size rather than up to a terminator, so content with NUL bytes reaches the
            // file whole.
            fwrite(content.data(), 1, content.size(), file);
            fclose(file);
        }
        return path;
    }
    // Collects the names that pass the mask from the subdirectory "tree". The test must create it
    // first, because opening a missing directory ends the process. A set makes the result
    // independent of directory order.
    std::set<std::string> walk(unsigned mask) {
        DIR* handle = nullptr;
        sysfs_open_dir(&handle, "%s/%s", dir.c_str(), "tree");
        EXPECT_NE(handle, nullptr);
        std::set<std::string> names;
        while (struct dirent* entry = sysfs_next_entry(handle, mask))
            names.insert(entry->d_name);
        EXPECT_EQ(sysfs_close_dir(handle), 0);
        return names;
    }
    std::string dir;
};

// Sockets and pipes are made at test time: they cannot live in the source tree.
TEST_F(sysfs, walk_filters_entries_by_type_bits_and_skips_dot_entries) {
    std::string tree = dir + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    put("tree/port_state", "Online\n");
    put("tree/..x", "not a dot entry\n");
    ASSERT_EQ(mkdir((tree + "/power").c_str(), 0755), 0);
    // The target need not exist: the walk goes by the type of the link itself, not of what it
    // points to.
    ASSERT_EQ(symlink("../../devices/pci0000:00/host5", (tree + "/device").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/sock", tree.c_str());
    // bind creates the socket's directory entry, and closing the descriptor afterwards leaves that
    // entry in place.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);

    using names = std::set<std::string>;
    EXPECT_EQ(walk(SYSFS_TYPE_FILE), (names{"port_state", "..x", "device", "sock"}));
    // An entry passes when its type number shares a bit with the mask. 14 is binary 1110, so
    // directory 4, regular file 8, link 10 and socket 12 pass, while pipe 1 does not.
    EXPECT_EQ(walk(14), (names{"port_state", "..x", "device", "sock", "power"}));
    EXPECT_EQ(walk(SYSFS_TYPE_DIR), (names{"power", "sock"}));  // 12 shares the bit of 4, 10 does not
    EXPECT_EQ(walk(SYSFS_TYPE_PIPE), (names{"fifo"}));
    EXPECT_EQ(walk(0), names{});
}

TEST_F(sysfs, walk_of_an_empty_directory_ends_at_once) {
    ASSERT_EQ(mkdir((dir + "/tree").c_str(), 0755), 0);
    // With every bit set the mask would let "." and ".." through as directories, so an empty
    // result shows that they are dropped by name.
    EXPECT_EQ(walk(~0u), std::set<std::string>{});
}

TEST_F(sysfs, opening_a_missing_directory_is_fatal) {
    std::string path = dir + "/absent";
    auto result = harness::run_in_child([&] {
        // Starts as a non-null junk value that is never dereferenced, as the call is expected to
        // exit before it returns.
        DIR* handle = reinterpret_cast<DIR*>(1);
        sysfs_open_dir(&handle, "%s", path.c_str());
    });
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "sysfs_test: Cannot open " + path + " (No such file or directory)\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(sysfs, path_exists_tests_existence_only) {
    put("attr", "");
    // Mode 0 forbids reading but not looking the file up, so it still counts as existing. The
    // dangling link below does not, since the check follows links.
    chmod((dir + "/attr").c_str(), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    EXPECT_TRUE(sysfs_path_exists("%s/attr", dir.c_str()));
    EXPECT_TRUE(sysfs_path_exists("%s", dir.c_str()));
    EXPECT_FALSE(sysfs_path_exists("%s/missing", dir.c_str()));
    EXPECT_FALSE(sysfs_path_exists("%s/dangling", dir.c_str()));
}

struct line_case {
    const char* name;
    std::string content;  // nullptr-free: may hold NUL bytes
    const char* line;     // nullptr: none expected
};

TEST_F(sysfs, first_line_drops_one_newline_and_gives_none_for_nothing) {
    // A blank first line gives an empty string, while an empty file gives null, so callers can
    // tell them apart. The NUL row passes an explicit length of 6, since the literal would
    // otherwise end at "ab".
    const line_case cases[] = {
        {"online", "Online\n", "Online"},
        {"no_newline", "Online", "Online"},
        {"two_lines", "first\nsecond\n", "first"},
        {"blank_line", "\nsecond\n", ""},
        {"carriage_return_kept", "x\r\n", "x\r"},
        {"nul_inside", std::string("ab\0cd\n", 6), "ab"},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.name, c.content);
        char* line = sysfs_first_line("%s/%s", dir.c_str(), c.name);
        if (c.line == nullptr) {
            EXPECT_EQ(line, nullptr);
        } else {
            // Stops the test here on null, before the string comparison. A returned line belongs
            // to the caller, who releases it with free.
            ASSERT_NE(line, nullptr);
            EXPECT_STREQ(line, c.line);
        }
        free(line);
    }
    EXPECT_EQ(sysfs_first_line("%s/missing", dir.c_str()), nullptr);
    EXPECT_EQ(sysfs_first_line("%s", dir.c_str()), nullptr);  // a directory reads as nothing
}

// Only a regular file is opened for reading: a pipe no one writes would hold the open (and a read) for good,
// a device or a socket is no kernel attribute. A failed read is told from a failed open, and a descriptor
// is handed back only with a regular file.
TEST_F(sysfs, kernel_files_open_only_when_they_are_regular_files) {
    const std::string regular = put("regular", "Online\n");
    const std::string pipe = dir + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    struct open_case {
        std::string path;
        kernel_file_result result;
        int error;
    };
    const open_case cases[] = {
        {regular, KERNEL_FILE_OPEN, 0},
        {pipe, KERNEL_FILE_UNREADABLE, EINVAL},
        {"/dev/null", KERNEL_FILE_UNREADABLE, EINVAL},
        {dir, KERNEL_FILE_UNREADABLE, EISDIR},
        {dir + "/missing", KERNEL_FILE_UNOPENED, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int fd = -1;
        errno = 0;
        EXPECT_EQ(kernel_file_open(c.path.c_str(), &fd), c.result);
        if (c.result == KERNEL_FILE_OPEN) {
            char text[8] = {};
            EXPECT_EQ(read(fd, text, sizeof text), 7);
            EXPECT_STREQ(text, "Online\n");
            EXPECT_EQ(close(fd), 0);
        } else {
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(fd, -1);
        }
        FILE* file = nullptr;
        EXPECT_EQ(kernel_file_stream(c.path.c_str(), &file), c.result);
        EXPECT_EQ(file != nullptr, c.result == KERNEL_FILE_OPEN);
        if (file != nullptr)
            fclose(file);
    }
    EXPECT_EQ(sysfs_first_line("%s", pipe.c_str()), nullptr);
    uint64_t value = 7;
    EXPECT_EQ(sysfs_try_read_number(&value, "%s", pipe.c_str()), 0);
    EXPECT_EQ(value, 7u);
}

// One row serves both as file content and as direct argument, so the two ways to a number must
// agree. Text after the digits is ignored, and a value too large for 64 bits gives 0 rather than
// the maximum.
struct number_case {
    const char* text;
    uint64_t value;
};

// Accepted forms next to refused twins: the base comes from the prefix.
const number_case number_cases[] = {
    {"42\n", 42},
    {"42 frames\n", 42},
    {"0x1f\n", 31},
    {"0X1F", 31},
    {"0x", 0},
    {"0xg", 0},
    {"017\n", 15},
    {"08", 0},  // octal: the 8 is not a digit
    {"0\n", 0},
    {"  \t7\n", 7},
    {"+7", 7},
    {"-1", UINT64_MAX},
    {"abc\n", 0},
    {"", 0},
    {"18446744073709551615\n", UINT64_MAX},
    {"18446744073709551616\n", 0},
    {"0x10000000000000000", 0},
    {"-18446744073709551616", 0},
    {"0xffffffffffffffff", UINT64_MAX},
};

TEST_F(sysfs, read_number_takes_the_base_from_the_prefix) {
    int index = 0;
    for (const auto& c : number_cases) {
        SCOPED_TRACE(c.text);
        // Files are named n0, n1 and so on, because the texts themselves may be empty or hold
        // white space.
        std::string name = std::string("n") + std::to_string(index++);
        put(name, c.text);
        EXPECT_EQ(sysfs_read_number("%s/%s", dir.c_str(), name.c_str()), c.value);
        EXPECT_EQ(sysfs_number_from_text(c.text), c.value);
    }
    // A missing file gives 0, the same as a file that holds 0, so the result alone cannot tell
    // them apart.
    EXPECT_EQ(sysfs_read_number("%s/missing", dir.c_str()), 0u);
}

TEST_F(sysfs, read_number_uses_the_formatted_path_as_plain_text) {
    // The file name holds conversion specifiers. If the finished path were formatted a second
    // time, they would consume arguments that do not exist; 0x20 read back as 32 shows that it is
    // not.
    put("rate%d%s", "0x20\n");
    EXPECT_EQ(sysfs_read_number("%s/%s", dir.c_str(), "rate%d%s"), 32u);
}

// A wide character that the C locale cannot convert makes the formatter fail.
TEST(sysfs_paths, an_unformattable_path_is_fatal_in_every_operation) {
    // Each operation is fatal, so each gets its own child. The failure relies on the process
    // staying in the C locale, where é has no multibyte form and the formatter sets EILSEQ.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"exists", [] { sysfs_path_exists("%ls", L"\u00e9"); }},
        {"open_dir",
         [] {
             DIR* handle = nullptr;
             sysfs_open_dir(&handle, "%ls", L"\u00e9");
         }},
        {"first_line", [] { free(sysfs_first_line("%ls", L"\u00e9")); }},
        {"read_number", [] { sysfs_read_number("%ls", L"\u00e9"); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        auto result = harness::run_in_child(operation);
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, "sysfs_test: vasprintf has failed (" + std::string(strerror(EILSEQ)) + ")\n");
    }
}

struct key_value_case {
    const char* line;
    const char* key;
    int matches;
    int64_t value;  // stored when it matches
};

TEST(line_key_value, matches_the_key_then_white_space_then_a_number) {
    // White space must follow the key: "total_cache\n" matches with value 0, but the bare
    // "total_cache" does not match. Numbers out of range are clamped to the int64_t limits, unlike
    // in sysfs_read_number, which gives 0.
    const key_value_case cases[] = {
        {"total_cache 1024\n", "total_cache", 1, 1024},
        {"total_cache\t1024\n", "total_cache", 1, 1024},
        {"total_cache 1024", "total_cache", 1, 1024},
        {"total_cache   -5 kB\n", "total_cache", 1, -5},
        {"total_cache \n", "total_cache", 1, 0},
        {"total_cache\n", "total_cache", 1, 0},
        {"total_cache x\n", "total_cache", 1, 0},
        {"total_cache 99999999999999999999\n", "total_cache", 1, INT64_MAX},
        {"total_cache -99999999999999999999\n", "total_cache", 1, INT64_MIN},
        {"total_cache_x 5\n", "total_cache", 0, 0},
        {"total_cache", "total_cache", 0, 0},
        {"total_cach 5\n", "total_cache", 0, 0},
        {"Total_cache 5\n", "total_cache", 0, 0},
        {"cache 100\n", "total_cache", 0, 0},
        {"", "total_cache", 0, 0},
        {" total_cache 5\n", "total_cache", 0, 0},
        {"total_rss_huge 2097152\n", "total_rss", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // 777 appears in no row, so finding it afterwards proves that a line without a match
        // leaves the caller's value alone.
        int64_t value = 777;
        EXPECT_EQ(line_key_value(c.line, c.key, &value), c.matches);
        EXPECT_EQ(value, c.matches ? c.value : 777);
    }
}

}  // namespace

// The probes are built hardened as distribution packages are: read back from
// each binary's ELF headers, dynamic section and imported symbols with readelf,
// not taken on trust from the compiler flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Every probe of this tree, and whether _FORTIFY_SOURCE was in its flags (it is
// left out of unoptimised and sanitizer builds).
const char* const built_probes = QUORVEL_PROBE_NAMES;
constexpr bool fortified = QUORVEL_FORTIFIED != 0;
// A sanitizer build loads the sanitizers' runtimes besides what the probes use.
constexpr bool sanitized = QUORVEL_SANITIZED != 0;

std::string command_output(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::vector<std::string> probes_of_this_tree() {
    std::vector<std::string> probes;
    std::istringstream names(built_probes);
    for (std::string name; names >> name;)
        probes.push_back(name);
    return probes;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool any_line(const std::vector<std::string>& lines, const std::string& a, const std::string& b = "") {
    for (const auto& line : lines)
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
            return true;
    return false;
}

// An undefined (imported) dynamic symbol whose name, without its version,
// satisfies the test.
template <typename Test>
bool imports(const std::vector<std::string>& symbol_lines, Test test) {
    // "   7: 0000000000000000     0 FUNC    GLOBAL DEFAULT  UND __stack_chk_fail@GLIBC_2.4 (5)"
    for (const auto& line : symbol_lines) {
        std::istringstream fields(line);
        std::string number, value, size, type, bind, visibility, index, name;
        if (!(fields >> number >> value >> size >> type >> bind >> visibility >> index >> name) || index != "UND")
            continue;
        if (test(name.substr(0, name.find('@'))))
            return true;
    }
    return false;
}

TEST(hardening, every_probe_is_pie_with_full_relro_stack_protector_and_fortified_calls) {
    const std::vector<std::string> probes = probes_of_this_tree();
    if (probes.empty())
        GTEST_SKIP() << "no probe is built in this tree";
    ASSERT_NE(command_output("readelf --version"), "") << "readelf (binutils) is needed";

    for (const auto& probe : probes) {
        SCOPED_TRACE(probe);
        const std::string path = harness::probe_path(probe);
        const auto header = lines_of(command_output("readelf -W -h '" + path + "' 2>&1"));
        const auto segments = lines_of(command_output("readelf -W -l '" + path + "' 2>&1"));
        const auto dynamic = lines_of(command_output("readelf -W -d '" + path + "' 2>&1"));
        const auto symbols = lines_of(command_output("readelf -W --dyn-syms '" + path + "' 2>&1"));
        ASSERT_TRUE(any_line(header, "ELF Header:")) << "not an ELF file: " << path;

        // PIE: a position-independent object (ET_DYN) that is still a program:
        // it names an interpreter and carries the PIE flag.
        EXPECT_TRUE(any_line(header, "Type:", "DYN")) << "not ET_DYN";
        EXPECT_TRUE(any_line(segments, "INTERP")) << "no program interpreter";
        EXPECT_TRUE(any_line(dynamic, "(FLAGS_1)", "PIE")) << "no PIE flag";
        // Full RELRO: the relocated data is made read-only, and every symbol is
        // bound at start-up so that the GOT can be read-only too.
        EXPECT_TRUE(any_line(segments, "GNU_RELRO")) << "no GNU_RELRO segment";
        EXPECT_TRUE(any_line(dynamic, "(BIND_NOW)") || any_line(dynamic, "(FLAGS)", "BIND_NOW") ||
                    any_line(dynamic, "(FLAGS_1)", "NOW"))
            << "no immediate binding";
        EXPECT_TRUE(imports(symbols, [](const std::string& name) { return name == "__stack_chk_fail"; }))
            << "no stack protector";
        // Every probe prints its status line with the printf family, which
        // _FORTIFY_SOURCE=2 always replaces by the checking variants.
        auto checking_call = [](const std::string& name) {
            return name != "__stack_chk_fail" && name.size() > 6 && name.compare(0, 2, "__") == 0 &&
                   name.compare(name.size() - 4, 4, "_chk") == 0;
        };
        if (fortified) {
            EXPECT_TRUE(imports(symbols, checking_call)) << "no fortified libc call";
        }
    }
}

// The probes use nothing of the C++ runtime, and are linked as needed: they load no libstdc++, libgcc_s or
// libm, which would double the start-up time of a program that runs for milliseconds; libcurl is
// probe_vessel's alone. A sanitizer build loads the sanitizers' two runtimes besides, and nothing more.
TEST(linking, every_probe_loads_only_the_libraries_it_uses) {
    const std::vector<std::string> probes = probes_of_this_tree();
    if (probes.empty())
        GTEST_SKIP() << "no probe is built in this tree";
    ASSERT_NE(command_output("readelf --version"), "") << "readelf (binutils) is needed";
    auto sanitizer_runtime = [](const std::string& library) {
        return library.rfind("libasan.so.", 0) == 0 || library.rfind("libubsan.so.", 0) == 0;
    };
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe);
        std::string needed;
        int runtimes = 0;
        // " 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]"
        for (const auto& line : lines_of(command_output("readelf -W -d '" + harness::probe_path(probe) + "' 2>&1"))) {
            size_t open = line.find("(NEEDED)");
            size_t name = line.find('[', open);
            if (open == std::string::npos || name == std::string::npos)
                continue;
            const std::string library = line.substr(name + 1, line.find(']', name) - name - 1);
            if (sanitized && sanitizer_runtime(library))
                ++runtimes;
            else
                needed += library + " ";
        }
        EXPECT_EQ(needed, probe == "probe_vessel" ? "libcurl.so.4 libc.so.6 " : "libc.so.6 ");
        EXPECT_EQ(runtimes, sanitized ? 2 : 0);
    }
}

}  // namespace

// The native NVMe multipath reader and judgement: every controller and ANA state the kernel writes, the
// device names, and the census of trees copied from a real kernel (tests/fixtures/nvme, see its README),
// each compared with what the kernel showed there.
#include "nvme_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Controller states from drivers/nvme/host/core.c (nvme_sysfs_show_state), ANA states from multipath.c
// (nvme_ana_state_names); null for an ANA state: the kernel shows no ana_state file (no ANA).
struct state_case {
    const char* controller;
    const char* ana;
    bool usable;
};
const state_case state_cases[] = {
    {"live", "optimized", true},
    {"live", "non-optimized", true},
    {"live", nullptr, true},
    {"live", "inaccessible", false},
    {"live", "persistent-loss", false},
    {"live", "change", false},
    {"live", "invalid state", false},
    {"live", "", false},
    {"live", "Optimized", false},
    {"live", "optimized ", false},
    {"new", "optimized", false},
    {"resetting", "optimized", false},
    {"connecting", "optimized", false},
    {"deleting", "optimized", false},
    {"deleting (no IO)", "optimized", false},
    {"dead", "optimized", false},
    {"unknown state", "optimized", false},
    {"Live", "optimized", false},
    {"live ", "optimized", false},
    {nullptr, "optimized", false},
    {"connecting", nullptr, false},
};

TEST(nvme_path_fault, is_null_exactly_for_a_live_controller_and_a_usable_ana_state) {
    for (const auto& c : state_cases) {
        SCOPED_TRACE(std::string(c.controller ? c.controller : "(unreadable)") + " / " + (c.ana ? c.ana : "(none)"));
        const char* fault = nvme_path_fault(c.controller, c.ana);
        EXPECT_EQ(fault == nullptr, c.usable);
        if (fault != nullptr) {
            EXPECT_GT(strlen(fault), 0u);
        }
    }
}

TEST(nvme_path_fault, names_the_ana_state_or_the_controller_that_stops_the_path) {
    EXPECT_NE(std::string(nvme_path_fault("live", "inaccessible")).find("inaccessible"), std::string::npos);
    EXPECT_NE(std::string(nvme_path_fault("live", "persistent-loss")).find("persistent-loss"), std::string::npos);
    EXPECT_NE(std::string(nvme_path_fault("live", "change")).find("change"), std::string::npos);
    // A controller that is not live stops the path whatever its last ANA state.
    EXPECT_STREQ(nvme_path_fault("connecting", "inaccessible"), nvme_path_fault("connecting", "optimized"));
}

struct name_case {
    const char* name;
    const char* head;  // null: not a path device
};
const name_case name_cases[] = {
    {"nvme0c1n1", "nvme0n1"}, {"nvme12c345n67", "nvme12n67"},
    {"nvme0n1", nullptr},     {"nvme0c1n", nullptr},
    {"nvmec1n1", nullptr},    {"nvme0c1n1p1", nullptr},
    {"nvme0c1n1 ", nullptr},  {"nvme0cn1", nullptr},
    {"nvme0", nullptr},       {"", nullptr},
    {"xnvme0c1n1", nullptr},
};

TEST(nvme_path_head, maps_a_path_device_to_its_namespace_head) {
    for (const auto& c : name_cases) {
        SCOPED_TRACE(c.name);
        char head[32] = "untouched";
        EXPECT_EQ(nvme_path_head(c.name, head, sizeof head), c.head != nullptr);
        EXPECT_STREQ(head, c.head != nullptr ? c.head : "untouched");
    }
    char small[7] = "x";
    EXPECT_FALSE(nvme_path_head("nvme0c1n1", small, sizeof small));
    EXPECT_STREQ(small, "x");
}

TEST(nvme_device_name, tells_heads_and_controllers_from_other_entries) {
    EXPECT_TRUE(nvme_device_name("nvme0n1", false));
    EXPECT_TRUE(nvme_device_name("nvme10n22", false));
    EXPECT_FALSE(nvme_device_name("nvme0c0n1", false));
    EXPECT_FALSE(nvme_device_name("nvme0n1p1", false));
    EXPECT_FALSE(nvme_device_name("nvme0", false));
    EXPECT_TRUE(nvme_device_name("nvme0", true));
    EXPECT_TRUE(nvme_device_name("nvme31", true));
    EXPECT_FALSE(nvme_device_name("nvme", true));
    EXPECT_FALSE(nvme_device_name("nvme0n1", true));
    EXPECT_FALSE(nvme_device_name("nvme-subsys0", true));
}

// A path as the lab's view printed it from the kernel's files ("<head> <path> <controller> <state> <ana>").
struct seen_path {
    const char* name;
    const char* controller;
    const char* state;
    const char* ana;
};
struct tree_case {
    const char* fixture;
    std::vector<seen_path> paths;
};
const tree_case tree_cases[] = {
    {"whole", {{"nvme0c0n1", "nvme0", "live", "optimized"}, {"nvme0c1n1", "nvme1", "live", "optimized"}}},
    {"ana-inaccessible", {{"nvme0c0n1", "nvme0", "live", "inaccessible"}, {"nvme0c1n1", "nvme1", "live", "optimized"}}},
    {"ana-non-optimized",
     {{"nvme0c0n1", "nvme0", "live", "non-optimized"}, {"nvme0c1n1", "nvme1", "live", "optimized"}}},
    {"ana-persistent-loss",
     {{"nvme0c0n1", "nvme0", "live", "persistent-loss"}, {"nvme0c1n1", "nvme1", "live", "optimized"}}},
    {"ana-change", {{"nvme0c0n1", "nvme0", "live", "change"}, {"nvme0c1n1", "nvme1", "live", "optimized"}}},
    {"connecting", {{"nvme0c0n1", "nvme0", "live", "optimized"}, {"nvme0c1n1", "nvme1", "connecting", "optimized"}}},
    {"removed", {{"nvme0c0n1", "nvme0", "live", "optimized"}}},
    {"all-inaccessible",
     {{"nvme0c0n1", "nvme0", "live", "inaccessible"}, {"nvme0c1n1", "nvme1", "live", "inaccessible"}}},
};

std::string class_dir(const std::string& root) {
    return root + "/class/nvme-subsystem";
}

TEST(nvme_census_read, reads_each_real_tree_as_the_kernel_showed_it) {
    for (const auto& c : tree_cases) {
        SCOPED_TRACE(c.fixture);
        nvme_census census{};
        ASSERT_EQ(nvme_census_read(class_dir(harness::source_path(std::string("fixtures/nvme/") + c.fixture)).c_str(),
                                   &census),
                  0);
        ASSERT_EQ(census.path_count, c.paths.size());
        int usable = 0;
        for (size_t i = 0; i < c.paths.size(); ++i) {
            const nvme_path& path = census.paths[i];
            const seen_path& seen = c.paths[i];
            EXPECT_STREQ(path.name, seen.name);
            EXPECT_STREQ(path.head, "nvme0n1");
            EXPECT_STREQ(path.controller, seen.controller);
            EXPECT_STREQ(path.state, seen.state);
            EXPECT_STREQ(path.ana_state, seen.ana);
            EXPECT_STREQ(path.transport, "tcp");
            EXPECT_EQ(std::string(path.address).rfind("traddr=127.0.0.1,trsvcid=442", 0), 0u) << path.address;
            const bool live_and_usable =
                std::string(seen.state) == "live" &&
                (std::string(seen.ana) == "optimized" || std::string(seen.ana) == "non-optimized");
            EXPECT_EQ(path.fault == nullptr, live_and_usable) << path.name;
            usable += live_and_usable ? 1 : 0;
        }
        // One namespace, whether or not the kernel registered its head (it does not while no path is usable).
        ASSERT_EQ(census.namespace_count, 1u);
        EXPECT_STREQ(census.namespaces[0].head, "nvme0n1");
        EXPECT_EQ(census.namespaces[0].paths, static_cast<int>(c.paths.size()));
        EXPECT_EQ(census.usable, usable);
        EXPECT_EQ(census.faulty, static_cast<int>(c.paths.size()) - usable);
        EXPECT_EQ(census.fewest_usable, usable);
        EXPECT_STREQ(census.weakest, "nvme0n1");
        nvme_census_free(&census);
    }
}

// A copy of a fixture tree in a directory of its own, for changes a real kernel shows elsewhere.
class nvme_tree_copy : public ::testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/nvme_paths_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
    }
    void copy(const std::string& fixture) {
        std::filesystem::copy(harness::source_path("fixtures/nvme/" + fixture), root,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    }
    std::string controller_dir(const std::string& controller) {
        return root + "/devices/virtual/nvme-fabrics/ctl/" + controller;
    }
    std::string listing(const nvme_census& census) {
        char* text = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&text, &size);
        nvme_census_list(&census, stream);
        fclose(stream);
        std::string result(text, size);
        free(text);
        return result;
    }
    std::string root;
};

TEST_F(nvme_tree_copy, lists_every_path_with_its_controller_transport_address_and_states) {
    copy("connecting");
    nvme_census census{};
    ASSERT_EQ(nvme_census_read(class_dir(root).c_str(), &census), 0);
    EXPECT_EQ(listing(census),
              "nvme0n1 nvme0c0n1 controller nvme0 tcp traddr=127.0.0.1,trsvcid=4421,src_addr=127.0.0.1 state live "
              "ana optimized\n"
              "nvme0n1 nvme0c1n1 controller nvme1 tcp traddr=127.0.0.1,trsvcid=4422 state connecting ana optimized\n"
              " \\ faulty path detected! (controller reconnecting to the target)\n");
    nvme_census_free(&census);
}

// Without ANA (a target that does not report it, kernels before 4.19) the kernel shows no ana_state: the
// controller's state alone decides.
TEST_F(nvme_tree_copy, judges_paths_without_ana_by_their_controller) {
    copy("connecting");
    std::filesystem::remove(controller_dir("nvme0") + "/nvme0c0n1/ana_state");
    std::filesystem::remove(controller_dir("nvme1") + "/nvme0c1n1/ana_state");
    nvme_census census{};
    ASSERT_EQ(nvme_census_read(class_dir(root).c_str(), &census), 0);
    ASSERT_EQ(census.path_count, 2u);
    EXPECT_EQ(census.paths[0].ana_state, nullptr);
    EXPECT_EQ(census.paths[0].fault, nullptr);
    EXPECT_NE(census.paths[1].fault, nullptr);
    EXPECT_EQ(census.usable, 1);
    EXPECT_NE(listing(census).find("state live ana -\n"), std::string::npos);
    nvme_census_free(&census);
}

// An ana_state file that is there and yields nothing is no ANA state the kernel writes: not usable.
TEST_F(nvme_tree_copy, an_empty_ana_state_is_not_usable) {
    copy("whole");
    std::ofstream(controller_dir("nvme0") + "/nvme0c0n1/ana_state", std::ios::trunc);
    nvme_census census{};
    ASSERT_EQ(nvme_census_read(class_dir(root).c_str(), &census), 0);
    ASSERT_EQ(census.path_count, 2u);
    EXPECT_STREQ(census.paths[0].ana_state, "");
    EXPECT_NE(census.paths[0].fault, nullptr);
    EXPECT_EQ(census.faulty, 1);
    nvme_census_free(&census);
}

// Texts of the controller reach a listing line cleaned: no line break, no performance-data separator.
TEST_F(nvme_tree_copy, cleans_the_controller_texts_of_a_listing) {
    copy("removed");
    std::ofstream(controller_dir("nvme0") + "/address", std::ios::trunc) << "traddr=a|b\rc\n";
    std::ofstream(controller_dir("nvme0") + "/transport", std::ios::trunc) << "\n";
    nvme_census census{};
    ASSERT_EQ(nvme_census_read(class_dir(root).c_str(), &census), 0);
    EXPECT_EQ(listing(census), "nvme0n1 nvme0c0n1 controller nvme0 - traddr=a?b?c state live ana optimized\n");
    nvme_census_free(&census);
}

// A namespace head the kernel keeps without a path counts with none usable, and is the weakest.
TEST_F(nvme_tree_copy, a_head_without_a_path_is_the_weakest_namespace) {
    copy("removed");
    std::filesystem::create_directory(root + "/devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n2");
    nvme_census census{};
    ASSERT_EQ(nvme_census_read(class_dir(root).c_str(), &census), 0);
    ASSERT_EQ(census.namespace_count, 2u);
    EXPECT_EQ(census.fewest_usable, 0);
    EXPECT_STREQ(census.weakest, "nvme0n2");
    EXPECT_EQ(listing(census).find("nvme0n2: no path\n"), listing(census).size() - strlen("nvme0n2: no path\n"));
    nvme_census_free(&census);
}

TEST_F(nvme_tree_copy, no_class_directory_is_a_host_without_subsystems_and_an_unreadable_one_an_error) {
    nvme_census census{};
    EXPECT_EQ(nvme_census_read((root + "/absent").c_str(), &census), 0);
    EXPECT_EQ(census.path_count, 0u);
    EXPECT_EQ(census.namespace_count, 0u);
    EXPECT_EQ(census.weakest, nullptr);
    EXPECT_EQ(census.fewest_usable, 0);
    nvme_census_free(&census);
    std::ofstream(root + "/file") << "x";
    EXPECT_EQ(nvme_census_read((root + "/file").c_str(), &census), ENOTDIR);
    nvme_census_free(&census);
}

}  // namespace

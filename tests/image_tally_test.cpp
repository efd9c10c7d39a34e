// The image tally: bucket of a name, counters and totals, order of first
// appearance, names sharing a bucket.
#include "image_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> keys_of(const tally* table) {
    std::vector<std::string> keys;
    char** names = tally_keys(table);
    for (uint32_t i = 0; i < tally_distinct(table); ++i)
        keys.emplace_back(names[i]);
    return keys;
}

TEST(tally_hash, multiplies_by_31_over_signed_bytes_modulo_101) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"", 0}, {"nginx", 89}, {"redis", 90}, {"ap", 89}, {"a", 97 % 101}, {"\xc3\xa9", 9},  // unsigned bytes: 53
    };
    for (const auto& [name, bucket] : cases)
        EXPECT_EQ(tally_hash(name), bucket) << name;
}

TEST(tally, starts_empty) {
    tally* table = tally_new();
    EXPECT_EQ(table->bucket_count, TALLY_BUCKETS);
    EXPECT_EQ(tally_distinct(table), 0u);
    EXPECT_EQ(tally_total(table), 0u);
    EXPECT_EQ(tally_keys(table), nullptr);
    EXPECT_EQ(tally_find(table, "nginx"), nullptr);
    EXPECT_EQ(tally_distinct(table), 0u);
    tally_free(table);
}

TEST(tally, counts_per_name_in_order_of_first_appearance) {
    tally* table = tally_new();
    for (const char* name : {"nginx", "redis", "nginx", "nginx"})
        tally_add(table, name, 1);
    EXPECT_EQ(tally_distinct(table), 2u);
    EXPECT_EQ(tally_total(table), 4u);
    EXPECT_EQ(keys_of(table), (std::vector<std::string>{"nginx", "redis"}));
    EXPECT_EQ(tally_find(table, "nginx")->count, 3u);
    EXPECT_EQ(tally_find(table, "redis")->count, 1u);
    // The total counts additions, not amounts; a counter sums the amounts.
    tally_entry* entry = tally_add(table, "postgres", 5);
    EXPECT_EQ(tally_add(table, "postgres", 7), entry);
    EXPECT_EQ(entry->count, 12u);
    EXPECT_EQ(tally_total(table), 6u);
    EXPECT_EQ(tally_find(table, "mysql"), nullptr);
    EXPECT_EQ(tally_distinct(table), 3u);
    tally_free(table);
}

TEST(tally, keeps_names_that_share_a_bucket_apart) {
    tally* table = tally_new();
    tally_add(table, "nginx", 1);
    tally_add(table, "ap", 2);
    // The newer entry heads the chain of bucket 89; both stay reachable.
    ASSERT_NE(table->buckets[89], nullptr);
    EXPECT_STREQ(table->buckets[89]->name, "ap");
    EXPECT_STREQ(table->buckets[89]->next->name, "nginx");
    EXPECT_EQ(tally_find(table, "nginx")->count, 1u);
    EXPECT_EQ(tally_find(table, "ap")->count, 2u);
    EXPECT_EQ(keys_of(table), (std::vector<std::string>{"nginx", "ap"}));
    tally_free(table);
}

TEST(tally, takes_names_byte_for_byte) {
    tally* table = tally_new();
    std::string name = "nginx";
    tally_add(table, name.c_str(), 1);
    name[0] = 'X';  // the tally holds its own copy
    tally_add(table, "Nginx", 1);
    tally_add(table, "", 1);
    tally_add(table, "", 1);
    EXPECT_EQ(keys_of(table), (std::vector<std::string>{"nginx", "Nginx", ""}));
    EXPECT_EQ(tally_find(table, "nginx")->count, 1u);
    EXPECT_EQ(tally_find(table, "Nginx")->count, 1u);
    EXPECT_EQ(tally_find(table, "")->count, 2u);
    EXPECT_STREQ(table->buckets[0]->name, "");
    tally_free(table);
}

}  // namespace

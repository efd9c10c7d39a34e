// The image tally: hash and bucket of a name, counters and totals, order of
// first appearance, names sharing a bucket or a whole hash, and a table that
// grows to hundreds of thousands of names without losing any of that.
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

struct hash_case {
    const char* name;
    uint32_t hash;
    uint32_t bucket;  // in a new tally of TALLY_BUCKETS buckets
};

TEST(tally_hash, multiplies_by_31_over_signed_bytes_modulo_2_to_the_32) {
    const hash_case cases[] = {
        {"", 0, 0},
        {"nginx", 104760218, 89},
        {"redis", 108389755, 90},
        {"ap", 3119, 89},
        {"a", 97, 97},
        {"\xc3\xa9", 4294965318u, 9},  // (-61) * 31 + (-87); unsigned bytes would give bucket 53
        {"Aa", 2112, 92},
        {"BB", 2112, 92},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tally_hash(c.name), c.hash) << c.name;
        EXPECT_EQ(tally_hash(c.name) % TALLY_BUCKETS, c.bucket) << c.name;
    }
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

// Names whose hashes are all equal ("Aa" and "BB" hash alike, and so does every string of such pairs):
// they share one chain at every size of the table, and each is still told apart by its bytes.
TEST(tally, tells_apart_names_of_equal_hash) {
    std::vector<std::string> names;
    for (uint32_t bits = 0; bits < 512; ++bits) {
        std::string name;
        for (int pair = 0; pair < 9; ++pair)
            name += (bits >> pair & 1) != 0 ? "BB" : "Aa";
        names.push_back(name);
    }
    tally* table = tally_new();
    for (size_t i = 0; i < names.size(); ++i)
        tally_add(table, names[i].c_str(), i + 1);
    tally_add(table, names[0].c_str(), 1000);
    EXPECT_EQ(tally_distinct(table), names.size());
    EXPECT_EQ(keys_of(table), names);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(tally_hash(names[i].c_str()), tally_hash(names[0].c_str()));
        ASSERT_NE(tally_find(table, names[i].c_str()), nullptr) << names[i];
        EXPECT_EQ(tally_find(table, names[i].c_str())->count, i == 0 ? 1001u : i + 1) << names[i];
    }
    EXPECT_EQ(tally_find(table, "AaAaAaAaAaAaAaAaA"), nullptr);
    tally_free(table);
}

// Growing keeps the keys in order of first appearance, every counter and both totals, and keeps at least
// as many buckets as names; names are added in several rounds so that repeats arrive after growths.
TEST(tally, grows_as_it_fills_and_keeps_order_and_counts) {
    const uint32_t distinct = 200000;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < distinct; ++i)
        names.push_back("registry.example.com/team/image-" + std::to_string(i * 7919u % distinct));
    tally* table = tally_new();
    uint32_t additions = 0;
    for (uint32_t round = 1; round <= 3; ++round) {
        // Round r adds the names whose index is divisible by r, each with amount r.
        for (uint32_t i = 0; i < distinct; i += round) {
            tally_add(table, names[i].c_str(), round);
            ++additions;
        }
        EXPECT_LE(tally_distinct(table), table->bucket_count) << "round " << round;
    }
    EXPECT_EQ(tally_total(table), additions);
    EXPECT_EQ(tally_distinct(table), distinct);
    EXPECT_EQ(keys_of(table), names);
    uint64_t chained = 0;
    for (uint32_t bucket = 0; bucket < table->bucket_count; ++bucket)
        for (const tally_entry* entry = table->buckets[bucket]; entry != nullptr; entry = entry->next) {
            EXPECT_EQ(entry->hash % table->bucket_count, bucket);
            ++chained;
        }
    EXPECT_EQ(chained, distinct);
    for (uint32_t i = 0; i < distinct; ++i) {
        const tally_entry* entry = tally_find(table, names[i].c_str());
        ASSERT_NE(entry, nullptr) << names[i];
        const uint64_t expected = 1 + (i % 2 == 0 ? 2 : 0) + (i % 3 == 0 ? 3 : 0);
        if (entry->count != expected) {
            ADD_FAILURE() << names[i] << " counts " << entry->count << ", expected " << expected;
            break;
        }
    }
    EXPECT_EQ(tally_find(table, "registry.example.com/team/image-200000"), nullptr);
    tally_free(table);
}

}  // namespace

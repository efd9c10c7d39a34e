// The image tally: the keyed hash of a name, counters and totals, order of
// first appearance, names sharing a bucket, names built to share a plain hash,
// and a table that grows to hundreds of thousands of names without losing any
// of that.
#include "image_tally.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> keys_of(const tally* table) {
    std::vector<std::string> keys;
    tally_entry* const* entries = tally_entries(table);
    for (uint32_t i = 0; i < tally_distinct(table); ++i)
        keys.emplace_back(entries[i]->name);
    return keys;
}

// The hash of h = h * 31 + byte over signed bytes, which anyone can compute: names chosen to share it
// once all fell into one bucket at every size of the table.
uint32_t plain_hash(const std::string& name) {
    uint32_t h = 0;
    for (char c : name)
        h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return h;
}

// 2^pairs distinct names of equal plain hash: every string of "Aa" and "BB" pairs.
std::vector<std::string> equal_plain_hash_names(int pairs) {
    std::vector<std::string> names;
    for (uint32_t bits = 0; bits < (1u << pairs); ++bits) {
        std::string name;
        for (int pair = 0; pair < pairs; ++pair)
            name += (bits >> pair & 1) != 0 ? "BB" : "Aa";
        names.push_back(name);
    }
    return names;
}

TEST(tally_hash, is_keyed_with_the_process_key) {
    tally* table = tally_new();
    EXPECT_EQ(table->key.words[0], process_hash_key()->words[0]);
    EXPECT_EQ(table->key.words[1], process_hash_key()->words[1]);
    EXPECT_NE(tally_hash(table, "Aa"), tally_hash(table, "BB"));
    // Another key, other hashes: what bucket a name lands in is not known outside the process.
    const uint64_t before = tally_hash(table, "nginx");
    table->key.words[0] ^= 1;
    EXPECT_NE(tally_hash(table, "nginx"), before);
    tally_free(table);
}

TEST(tally, starts_empty) {
    tally* table = tally_new();
    EXPECT_EQ(table->bucket_count, TALLY_BUCKETS);
    EXPECT_EQ(tally_distinct(table), 0u);
    EXPECT_EQ(tally_total(table), 0u);
    EXPECT_EQ(tally_entries(table), nullptr);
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
    // The first name "image-<n>" that shares the bucket of "nginx" under this process's key.
    const uint64_t bucket = tally_hash(table, "nginx") % TALLY_BUCKETS;
    std::string other;
    for (int n = 0; other.empty(); ++n)
        if (tally_hash(table, ("image-" + std::to_string(n)).c_str()) % TALLY_BUCKETS == bucket)
            other = "image-" + std::to_string(n);
    tally_add(table, "nginx", 1);
    tally_add(table, other.c_str(), 2);
    // The newer entry heads the chain; both stay reachable.
    ASSERT_NE(table->buckets[bucket], nullptr);
    EXPECT_EQ(table->buckets[bucket]->name, other);
    ASSERT_NE(table->buckets[bucket]->next, nullptr);
    EXPECT_STREQ(table->buckets[bucket]->next->name, "nginx");
    EXPECT_EQ(tally_find(table, "nginx")->count, 1u);
    EXPECT_EQ(tally_find(table, other.c_str())->count, 2u);
    EXPECT_EQ(keys_of(table), (std::vector<std::string>{"nginx", other}));
    EXPECT_EQ(tally_entries(table)[1], tally_find(table, other.c_str()));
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
    EXPECT_STREQ(table->buckets[tally_hash(table, "") % TALLY_BUCKETS]->name, "");
    tally_free(table);
}

// Names that all share one plain hash ("Aa" and "BB" hash alike under h * 31 + byte, and so does every
// string of such pairs): the keyed hash spreads them like any other names, and each is told apart by
// its bytes. Under the plain hash all 4096 shared one chain; spread over at least as many buckets, the
// longest chain of a random key stays far below 16 (beyond 16 is less likely than 1 in 10^9).
TEST(tally, spreads_names_of_equal_plain_hash) {
    const std::vector<std::string> names = equal_plain_hash_names(12);
    tally* table = tally_new();
    for (size_t i = 0; i < names.size(); ++i)
        tally_add(table, names[i].c_str(), i + 1);
    tally_add(table, names[0].c_str(), 1000);
    EXPECT_EQ(tally_distinct(table), names.size());
    EXPECT_EQ(keys_of(table), names);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(plain_hash(names[i]), plain_hash(names[0]));
        ASSERT_NE(tally_find(table, names[i].c_str()), nullptr) << names[i];
        EXPECT_EQ(tally_find(table, names[i].c_str())->count, i == 0 ? 1001u : i + 1) << names[i];
    }
    EXPECT_EQ(tally_find(table, "AaAaAaAaAaAaAaAaAaAaAaAaA"), nullptr);
    size_t longest = 0;
    for (uint32_t bucket = 0; bucket < table->bucket_count; ++bucket) {
        size_t length = 0;
        for (const tally_entry* entry = table->buckets[bucket]; entry != nullptr; entry = entry->next)
            ++length;
        longest = length > longest ? length : longest;
    }
    EXPECT_LT(longest, 16u);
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

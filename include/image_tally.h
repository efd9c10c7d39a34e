// A hash table keyed by text that adds amounts to a name's counter, remembers
// names in order of first appearance and keeps two totals. It grows as it
// fills, so that an addition costs the same with five names or a million.
#pragma once

#include <cstdint>

/// Number of buckets of a new tally; the table doubles (plus one) whenever it holds as many names as buckets.
constexpr uint32_t TALLY_BUCKETS = 101;

/// One name and the sum of the amounts added for it.
struct tally_entry {
    tally_entry* next;  // next entry of the same bucket, or null
    char* name;         // the entry's own copy of the name
    uint64_t count;     // sum of the amounts added
    uint32_t hash;      // tally_hash of the name, kept so that growing the table does not hash again
};

/// The table; it owns every entry, every name copy and both arrays.
struct tally {
    uint32_t bucket_count;  // TALLY_BUCKETS, then 2n + 1 for each growth
    uint32_t total;         // number of tally_add calls
    uint32_t distinct;      // number of entries, and of keys
    tally_entry** buckets;  // bucket_count chain heads; an entry added since the last growth heads its chain
    char** keys;            // distinct names in order of first insertion; they point into the entries
    uint32_t key_capacity;  // slots of keys
};

/// Hash of a name: h = h * 31 + byte over its bytes taken as signed, modulo 2^32; its bucket is h % bucket_count.
uint32_t tally_hash(const char* name);
/// New empty tally; allocation failure is fatal.
tally* tally_new(void);
/// The entry whose name equals name byte for byte, or null.
tally_entry* tally_find(const tally* table, const char* name);
/// Adds amount to the name's counter (creating its entry when new) and one to the total; returns the entry.
tally_entry* tally_add(tally* table, const char* name, uint64_t amount);
/// Number of tally_add calls so far.
uint32_t tally_total(const tally* table);
/// Number of distinct names.
uint32_t tally_distinct(const tally* table);
/// Names in order of first appearance, or null when there are none.
char** tally_keys(const tally* table);
/// Releases the tally and everything it owns.
void tally_free(tally* table);

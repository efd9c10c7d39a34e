// A small hash table keyed by text that adds amounts to a name's counter,
// remembers names in order of first appearance and keeps two totals.
#pragma once

#include <cstdint>

/// Fixed number of buckets; the table never grows or rehashes.
constexpr uint32_t TALLY_BUCKETS = 101;

/// One name and the sum of the amounts added for it.
struct tally_entry {
    tally_entry* next;  // next entry of the same bucket, or null
    char* name;         // the entry's own copy of the name
    uint64_t count;     // sum of the amounts added
};

/// The table; it owns every entry, every name copy and both arrays.
struct tally {
    uint32_t bucket_count;  // always TALLY_BUCKETS
    uint32_t total;         // number of tally_add calls
    uint32_t distinct;      // number of entries, and of keys
    tally_entry** buckets;  // TALLY_BUCKETS chain heads, newest entry first
    char** keys;            // distinct names in order of first insertion; they point into the entries
};

/// Bucket of a name: h = h * 31 + byte over its bytes taken as signed, modulo 2^32, then modulo 101.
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

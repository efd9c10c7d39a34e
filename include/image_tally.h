// A hash table keyed by text that adds amounts to a name's counter, remembers
// names in order of first appearance and keeps two totals. It grows as it
// fills, and its buckets are chosen by a keyed hash no peer can aim at, so
// that an addition costs the same with five names or a million, whatever the
// names are.
#pragma once

#include <cstdint>

#include "keyed_hash.h"

/// Number of buckets of a new tally; the table doubles (plus one) whenever it holds as many names as buckets.
constexpr uint32_t TALLY_BUCKETS = 101;

/// One name and the sum of the amounts added for it.
struct tally_entry {
    tally_entry* next;  // next entry of the same bucket, or null
    char* name;         // the entry's own copy of the name
    uint64_t count;     // sum of the amounts added
    uint64_t hash;      // tally_hash of the name, kept so that growing the table does not hash again
};

/// The table; it owns every entry, every name copy and both arrays.
struct tally {
    hash_key key;             // the process's key (process_hash_key), copied when the table is made
    uint32_t bucket_count;    // TALLY_BUCKETS, then 2n + 1 for each growth
    uint32_t total;           // number of tally_add calls
    uint32_t distinct;        // number of entries
    tally_entry** buckets;    // bucket_count chain heads; an entry added since the last growth heads its chain
    tally_entry** entries;    // the entries in order of first insertion
    uint32_t entry_capacity;  // slots of entries
};

/// SipHash-1-3 of the name's bytes (without the terminator) under the table's key; its bucket is
/// the hash modulo bucket_count.
uint64_t tally_hash(const tally* table, const char* name);
/// New empty tally keyed by process_hash_key(); allocation failure is fatal.
tally* tally_new(void);
/// The entry whose name equals name byte for byte, or null.
tally_entry* tally_find(const tally* table, const char* name);
/// Adds amount to the name's counter (creating its entry when new) and one to the total; returns the entry.
tally_entry* tally_add(tally* table, const char* name, uint64_t amount);
/// Number of tally_add calls so far.
uint32_t tally_total(const tally* table);
/// Number of distinct names.
uint32_t tally_distinct(const tally* table);
/// The tally_distinct entries in order of first appearance, or null when there are none.
tally_entry* const* tally_entries(const tally* table);
/// Releases the tally and everything it owns.
void tally_free(tally* table);

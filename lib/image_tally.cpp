// The image tally: 101 fixed buckets of chains searched linearly, new entries
// at the head of their chain, and a key array grown by one slot per new name.
#include "image_tally.h"

#include <cstdlib>
#include <cstring>

#include "probe.h"

uint32_t tally_hash(const char* name) {
    uint32_t h = 0;
    // Bytes from 0x80 up count as negative values: the byte minus 256.
    for (const char* p = name; *p != '\0'; ++p)
        h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h % TALLY_BUCKETS;
}

tally* tally_new(void) {
    auto* table = static_cast<tally*>(alloc_zeroed(sizeof(tally)));
    table->bucket_count = TALLY_BUCKETS;
    table->buckets = static_cast<tally_entry**>(alloc_array(TALLY_BUCKETS, sizeof(tally_entry*)));
    table->keys = static_cast<char**>(alloc_array(1, sizeof(char*)));
    return table;
}

tally_entry* tally_find(const tally* table, const char* name) {
    for (tally_entry* entry = table->buckets[tally_hash(name)]; entry != nullptr; entry = entry->next)
        if (strcmp(entry->name, name) == 0)
            return entry;
    return nullptr;
}

tally_entry* tally_add(tally* table, const char* name, uint64_t amount) {
    tally_entry* entry = tally_find(table, name);
    if (entry != nullptr) {
        entry->count += amount;
    } else {
        entry = static_cast<tally_entry*>(alloc_zeroed(sizeof(tally_entry)));
        entry->name = dup_string(name);
        entry->count = amount;
        const uint32_t bucket = tally_hash(name);
        entry->next = table->buckets[bucket];
        table->buckets[bucket] = entry;
        table->keys = static_cast<char**>(resize_block(table->keys, (table->distinct + 1) * sizeof(char*)));
        table->keys[table->distinct] = entry->name;
        table->distinct++;
    }
    table->total++;
    return entry;
}

uint32_t tally_total(const tally* table) {
    return table->total;
}

uint32_t tally_distinct(const tally* table) {
    return table->distinct;
}

char** tally_keys(const tally* table) {
    return table->distinct == 0 ? nullptr : table->keys;
}

void tally_free(tally* table) {
    for (uint32_t bucket = 0; bucket < TALLY_BUCKETS; ++bucket) {
        tally_entry* entry = table->buckets[bucket];
        while (entry != nullptr) {
            tally_entry* next = entry->next;
            free(entry->name);
            free(entry);
            entry = next;
        }
    }
    free(table->buckets);
    free(table->keys);
    free(table);
}

// The image tally: chains of entries, a new entry at the head of its chain,
// and a bucket array that grows to 2n + 1 buckets once it holds as many names
// as buckets, so that chains stay short and every addition costs about the
// same however many names there are. The key array grows by doubling. Growing
// moves entries between chains but never touches the key array, so the order
// of first appearance and the counters stay as they were.
#include "image_tally.h"

#include <cstdlib>
#include <cstring>

#include "probe.h"

namespace {

// Above this the next size would not fit 32 bits; the chains then simply grow longer.
constexpr uint32_t MOST_BUCKETS = UINT32_MAX / 2;

void grow_buckets(tally* table) {
    const uint32_t count = table->bucket_count * 2 + 1;
    auto* buckets = static_cast<tally_entry**>(alloc_array(count, sizeof(tally_entry*)));
    for (uint32_t old = 0; old < table->bucket_count; ++old) {
        tally_entry* entry = table->buckets[old];
        while (entry != nullptr) {
            tally_entry* next = entry->next;
            tally_entry** head = &buckets[entry->hash % count];
            entry->next = *head;
            *head = entry;
            entry = next;
        }
    }
    free(table->buckets);
    table->buckets = buckets;
    table->bucket_count = count;
}

void append_key(tally* table, char* name) {
    if (table->distinct == table->key_capacity) {
        const uint32_t capacity = table->key_capacity > UINT32_MAX / 2 ? UINT32_MAX : table->key_capacity * 2;
        table->keys = static_cast<char**>(resize_block(table->keys, static_cast<size_t>(capacity) * sizeof(char*)));
        table->key_capacity = capacity;
    }
    table->keys[table->distinct] = name;
}

tally_entry* find_hashed(const tally* table, const char* name, uint32_t hash) {
    for (tally_entry* entry = table->buckets[hash % table->bucket_count]; entry != nullptr; entry = entry->next)
        if (entry->hash == hash && strcmp(entry->name, name) == 0)
            return entry;
    return nullptr;
}

}  // namespace

uint32_t tally_hash(const char* name) {
    uint32_t h = 0;
    // Bytes from 0x80 up count as negative values: the byte minus 256.
    for (const char* p = name; *p != '\0'; ++p)
        h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}

tally* tally_new(void) {
    auto* table = static_cast<tally*>(alloc_zeroed(sizeof(tally)));
    table->bucket_count = TALLY_BUCKETS;
    table->buckets = static_cast<tally_entry**>(alloc_array(TALLY_BUCKETS, sizeof(tally_entry*)));
    table->keys = static_cast<char**>(alloc_array(1, sizeof(char*)));
    table->key_capacity = 1;
    return table;
}

tally_entry* tally_find(const tally* table, const char* name) {
    return find_hashed(table, name, tally_hash(name));
}

tally_entry* tally_add(tally* table, const char* name, uint64_t amount) {
    const uint32_t hash = tally_hash(name);
    tally_entry* entry = find_hashed(table, name, hash);
    if (entry != nullptr) {
        entry->count += amount;
    } else {
        if (table->distinct >= table->bucket_count && table->bucket_count <= MOST_BUCKETS)
            grow_buckets(table);
        entry = static_cast<tally_entry*>(alloc_zeroed(sizeof(tally_entry)));
        entry->name = dup_string(name);
        entry->count = amount;
        entry->hash = hash;
        tally_entry** head = &table->buckets[hash % table->bucket_count];
        entry->next = *head;
        *head = entry;
        append_key(table, entry->name);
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
    for (uint32_t bucket = 0; bucket < table->bucket_count; ++bucket) {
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

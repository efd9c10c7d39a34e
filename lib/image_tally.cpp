// The image tally: chains of entries, a new entry at the head of its chain,
// and a bucket array that grows to 2n + 1 buckets once it holds as many names
// as buckets, so that chains stay short and every addition costs about the
// same however many names there are. The engine names the images, so the
// bucket comes from a keyed hash: with a hash anyone can compute, names chosen
// to share it ("Aa" and "BB" under h * 31 + byte) would pile into one chain at
// every size and make the tally quadratic. The entry array, in order of first
// appearance, grows by doubling; growing the buckets moves entries between
// chains but never touches it, so the order and the counters stay as they were.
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

void append_entry(tally* table, tally_entry* entry) {
    if (table->distinct == table->entry_capacity) {
        const uint32_t capacity = table->entry_capacity > UINT32_MAX / 2 ? UINT32_MAX : table->entry_capacity * 2;
        table->entries = static_cast<tally_entry**>(
            resize_block(table->entries, static_cast<size_t>(capacity) * sizeof(tally_entry*)));
        table->entry_capacity = capacity;
    }
    table->entries[table->distinct] = entry;
}

tally_entry* find_hashed(const tally* table, const char* name, uint64_t hash) {
    for (tally_entry* entry = table->buckets[hash % table->bucket_count]; entry != nullptr; entry = entry->next)
        if (entry->hash == hash && strcmp(entry->name, name) == 0)
            return entry;
    return nullptr;
}

}  // namespace

uint64_t tally_hash(const tally* table, const char* name) {
    return siphash_1_3(&table->key, name, strlen(name));
}

tally* tally_new(void) {
    auto* table = static_cast<tally*>(alloc_zeroed(sizeof(tally)));
    table->key = *process_hash_key();
    table->bucket_count = TALLY_BUCKETS;
    table->buckets = static_cast<tally_entry**>(alloc_array(TALLY_BUCKETS, sizeof(tally_entry*)));
    table->entries = static_cast<tally_entry**>(alloc_array(1, sizeof(tally_entry*)));
    table->entry_capacity = 1;
    return table;
}

tally_entry* tally_find(const tally* table, const char* name) {
    return find_hashed(table, name, tally_hash(table, name));
}

tally_entry* tally_add(tally* table, const char* name, uint64_t amount) {
    const uint64_t hash = tally_hash(table, name);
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
        append_entry(table, entry);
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

tally_entry* const* tally_entries(const tally* table) {
    return table->distinct == 0 ? nullptr : table->entries;
}

void tally_free(tally* table) {
    for (uint32_t i = 0; i < table->distinct; ++i) {
        free(table->entries[i]->name);
        free(table->entries[i]);
    }
    free(table->buckets);
    free(table->entries);
    free(table);
}

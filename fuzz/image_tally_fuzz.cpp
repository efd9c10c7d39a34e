// The image tally on arbitrary names. Input: records of one control byte and a
// name up to the next NUL byte. The control byte's low seven bits are the
// amount; with its high bit set the record also adds, with the same amount,
// four times that many names made of the name and a number (up to 1,200 such
// names per input), so that short inputs make the table grow several times;
// with an odd amount the number is written in "Aa" and "BB" pairs, names that
// all share one hash of the h * 31 + byte kind. Checked against a plain map
// and list: the number of names, the total, the entries in order of first
// appearance, every counter, that an entry stays where tally_add first
// returned it, that names never added are not found, and that every entry sits
// in the chain of its keyed hash with at least as many buckets as names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image_tally.h"

namespace {

void check(bool condition) {
    if (!condition)
        abort();
}

struct expected_entry {
    uint64_t count;
    const tally_entry* entry;  // as first returned by tally_add
};

void add(tally* table, const std::string& name, uint64_t amount, std::map<std::string, expected_entry>* expected,
         std::vector<std::string>* order) {
    const tally_entry* entry = tally_add(table, name.c_str(), amount);
    check(entry != nullptr && name == entry->name);
    auto found = expected->find(name);
    if (found == expected->end()) {
        expected->emplace(name, expected_entry{amount, entry});
        order->push_back(name);
    } else {
        found->second.count += amount;
        check(found->second.entry == entry);
    }
    check(entry->count == (*expected)[name].count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tally* table = tally_new();
    std::map<std::string, expected_entry> expected;
    std::vector<std::string> order;
    uint32_t additions = 0;
    uint32_t made_up = 0;  // names made of a name and a number so far
    size_t at = 0;
    while (at < size) {
        const uint8_t control = data[at++];
        const size_t begin = at;
        while (at < size && data[at] != 0)
            at++;
        const std::string name(reinterpret_cast<const char*>(data + begin), at - begin);
        at++;  // the NUL
        const uint64_t amount = control & 0x7f;
        add(table, name, amount, &expected, &order);
        additions++;
        if ((control & 0x80) != 0) {
            for (uint64_t k = 0; k < amount * 4 && made_up < 1200; ++k, ++made_up) {
                std::string suffix = "#";
                if (amount % 2 == 1)
                    for (int pair = 0; pair < 11; ++pair)
                        suffix += (k >> pair & 1) != 0 ? "BB" : "Aa";
                else
                    suffix += std::to_string(k);
                add(table, name + suffix, amount, &expected, &order);
                additions++;
            }
        }
    }

    check(tally_total(table) == additions);
    check(tally_distinct(table) == order.size());
    check((tally_entries(table) == nullptr) == order.empty());
    for (size_t i = 0; i < order.size(); ++i) {
        check(order[i] == tally_entries(table)[i]->name);
        const tally_entry* entry = tally_find(table, order[i].c_str());
        check(entry == expected[order[i]].entry && entry->count == expected[order[i]].count);
        check(entry == tally_entries(table)[i]);
        // A name one byte longer was never added unless the input added it too.
        const std::string longer = order[i] + "\x01";
        check((tally_find(table, longer.c_str()) != nullptr) == (expected.count(longer) == 1));
    }
    check(table->bucket_count >= tally_distinct(table));
    size_t chained = 0;
    for (uint32_t bucket = 0; bucket < table->bucket_count; ++bucket) {
        for (const tally_entry* entry = table->buckets[bucket]; entry != nullptr; entry = entry->next) {
            check(entry->hash == tally_hash(table, entry->name) && entry->hash % table->bucket_count == bucket);
            chained++;
        }
    }
    check(chained == order.size());
    tally_free(table);
    return 0;
}

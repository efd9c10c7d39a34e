// A keyed hash for tables filled with names a peer chooses: without the key,
// which no peer sees, names cannot be picked to land in one bucket.
#pragma once

#include <cstddef>
#include <cstdint>

/// A 128-bit key: words[0] holds key bytes 0-7, words[1] bytes 8-15, each read little-endian.
struct hash_key {
    uint64_t words[2];
};

/// SipHash with compression_rounds rounds per 8-byte word and finalization_rounds rounds at the end
/// (SipHash-c-d), of data[0..length) under key.
uint64_t siphash(const hash_key* key, const void* data, size_t length, unsigned compression_rounds,
                 unsigned finalization_rounds);

/// SipHash-1-3 of data[0..length) under key: the variant fast enough for short names in a hash table.
uint64_t siphash_1_3(const hash_key* key, const void* data, size_t length);

/// The process's own random key, drawn from getrandom on the first call and the same for every later call.
/// Where the kernel has no random bytes to give (before its pool is ready, or without the call), the key is
/// mixed from the clocks, the process ID and addresses that differ from run to run.
const hash_key* process_hash_key(void);

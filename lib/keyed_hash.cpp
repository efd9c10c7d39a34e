// SipHash (Aumasson and Bernstein): four 64-bit words of state initialised from
// the key, each little-endian 8-byte word of the message mixed in with c
// rounds, the last word padded with the message length in its top byte, and d
// rounds after 0xff is added to the third word.
#include "keyed_hash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

uint64_t rotate_left(uint64_t value, unsigned bits) {
    return value << bits | value >> (64 - bits);
}

struct sip_state {
    uint64_t v0, v1, v2, v3;
};

void sip_round(sip_state* s) {
    s->v0 += s->v1;
    s->v1 = rotate_left(s->v1, 13);
    s->v1 ^= s->v0;
    s->v0 = rotate_left(s->v0, 32);
    s->v2 += s->v3;
    s->v3 = rotate_left(s->v3, 16);
    s->v3 ^= s->v2;
    s->v0 += s->v3;
    s->v3 = rotate_left(s->v3, 21);
    s->v3 ^= s->v0;
    s->v2 += s->v1;
    s->v1 = rotate_left(s->v1, 17);
    s->v1 ^= s->v2;
    s->v2 = rotate_left(s->v2, 32);
}

void compress(sip_state* s, uint64_t word, unsigned rounds) {
    s->v3 ^= word;
    for (unsigned i = 0; i < rounds; ++i)
        sip_round(s);
    s->v0 ^= word;
}

// Little-endian word of count (at most 8) bytes, whatever the host's byte order.
uint64_t read_word(const unsigned char* bytes, size_t count) {
    uint64_t word = 0;
    for (size_t i = 0; i < count; ++i)
        word |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return word;
}

hash_key drawn_key;
bool key_drawn = false;

// Fills key from getrandom; false when the kernel gave fewer than all 16 bytes.
bool draw_random(hash_key* key) {
    unsigned char bytes[16];
    size_t done = 0;
    while (done < sizeof bytes) {
        const ssize_t n = getrandom(bytes + done, sizeof bytes - done, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    key->words[0] = read_word(bytes, 8);
    key->words[1] = read_word(bytes + 8, 8);
    return true;
}

// A key no peer can predict well enough to aim at one bucket: what differs between runs, hashed.
void mix_fallback(hash_key* key) {
    timespec now{};
    timespec since_boot{};
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_MONOTONIC, &since_boot);
    int on_stack = 0;
    const uint64_t material[] = {
        static_cast<uint64_t>(now.tv_sec),         static_cast<uint64_t>(now.tv_nsec),
        static_cast<uint64_t>(since_boot.tv_nsec), static_cast<uint64_t>(getpid()),
        reinterpret_cast<uintptr_t>(&on_stack),    reinterpret_cast<uintptr_t>(&drawn_key),
    };
    const hash_key fixed = {{0x736f6d6570736575u, 0x646f72616e646f6du}};
    key->words[0] = siphash(&fixed, material, sizeof material, 2, 4);
    key->words[1] = siphash(&fixed, material, sizeof material - sizeof material[0], 2, 4);
}

}  // namespace

uint64_t siphash(const hash_key* key, const void* data, size_t length, unsigned compression_rounds,
                 unsigned finalization_rounds) {
    const uint64_t k0 = key->words[0];
    const uint64_t k1 = key->words[1];
    sip_state s = {k0 ^ 0x736f6d6570736575u, k1 ^ 0x646f72616e646f6du, k0 ^ 0x6c7967656e657261u,
                   k1 ^ 0x7465646279746573u};
    const auto* bytes = static_cast<const unsigned char*>(data);
    const size_t whole = length - length % 8;
    for (size_t at = 0; at < whole; at += 8)
        compress(&s, read_word(bytes + at, 8), compression_rounds);
    // The last word: the remaining bytes, and the length modulo 256 in the top byte.
    compress(&s, read_word(bytes + whole, length % 8) | static_cast<uint64_t>(length & 0xff) << 56, compression_rounds);
    s.v2 ^= 0xff;
    for (unsigned i = 0; i < finalization_rounds; ++i)
        sip_round(&s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash_1_3(const hash_key* key, const void* data, size_t length) {
    return siphash(key, data, length, 1, 3);
}

const hash_key* process_hash_key(void) {
    if (!key_drawn) {
        if (!draw_random(&drawn_key))
            mix_fallback(&drawn_key);
        key_drawn = true;
    }
    return &drawn_key;
}

// SipHash against the published vectors of SipHash-2-4 (key 00 01 .. 0f,
// message 00 01 .. of each length), SipHash-1-3 against an implementation of
// its own written from the algorithm's definition in another shape (bytes
// gathered one at a time into the state), and the process key, compared
// between processes.
#include "keyed_hash.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const hash_key PAPER_KEY = {{0x0706050403020100u, 0x0f0e0d0c0b0a0908u}};

std::vector<unsigned char> counting_bytes(size_t length) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    return bytes;
}

TEST(siphash, matches_the_published_siphash_2_4_vectors) {
    // Lengths 0, 1 and 8 from the reference vector table; 15 is the worked example of the paper's appendix.
    const std::pair<size_t, uint64_t> cases[] = {
        {0, 0x726fdb47dd0e0e31u},
        {1, 0x74f839c593dc67fdu},
        {8, 0x93f5f5799a932462u},
        {15, 0xa129ca6149be45e5u},
    };
    for (const auto& [length, expected] : cases) {
        const auto message = counting_bytes(length);
        EXPECT_EQ(siphash(&PAPER_KEY, message.data(), length, 2, 4), expected) << "length " << length;
    }
}

// SipHash-c-d as the definition reads: the message with its length byte appended after zero padding to
// a multiple of 8, taken as little-endian words, one byte at a time.
uint64_t reference_siphash(const hash_key& key, const std::vector<unsigned char>& message, int c, int d) {
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    uint64_t v[4] = {key.words[0] ^ 0x736f6d6570736575u, key.words[1] ^ 0x646f72616e646f6du,
                     key.words[0] ^ 0x6c7967656e657261u, key.words[1] ^ 0x7465646279746573u};
    auto round = [&] {
        v[0] += v[1], v[2] += v[3];
        v[1] = rotl(v[1], 13) ^ v[0], v[3] = rotl(v[3], 16) ^ v[2];
        v[0] = rotl(v[0], 32);
        v[2] += v[1], v[0] += v[3];
        v[1] = rotl(v[1], 17) ^ v[2], v[3] = rotl(v[3], 21) ^ v[0];
        v[2] = rotl(v[2], 32);
    };
    std::vector<unsigned char> padded = message;
    while (padded.size() % 8 != 7)
        padded.push_back(0);
    padded.push_back(static_cast<unsigned char>(message.size() % 256));
    for (size_t at = 0; at < padded.size(); at += 8) {
        uint64_t m = 0;
        for (int i = 7; i >= 0; --i)
            m = m << 8 | padded[at + static_cast<size_t>(i)];
        v[3] ^= m;
        for (int i = 0; i < c; ++i)
            round();
        v[0] ^= m;
    }
    v[2] ^= 0xff;
    for (int i = 0; i < d; ++i)
        round();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(siphash, follows_the_definition_for_every_length_and_round_count) {
    const hash_key other = {{0x0123456789abcdefu, 0xfedcba9876543210u}};
    for (const hash_key* key : {&PAPER_KEY, &other}) {
        for (size_t length = 0; length <= 300; ++length) {
            const auto message = counting_bytes(length);
            SCOPED_TRACE("length " + std::to_string(length));
            ASSERT_EQ(siphash_1_3(key, message.data(), length), reference_siphash(*key, message, 1, 3));
            ASSERT_EQ(siphash(key, message.data(), length, 2, 4), reference_siphash(*key, message, 2, 4));
        }
    }
    // The length byte is the length modulo 256: 256 zero bytes and 0 bytes still differ.
    const std::vector<unsigned char> zeros(256, 0);
    EXPECT_NE(siphash_1_3(&PAPER_KEY, zeros.data(), 256), siphash_1_3(&PAPER_KEY, zeros.data(), 0));
}

TEST(process_hash_key, is_drawn_once_and_kept) {
    const hash_key* key = process_hash_key();
    EXPECT_EQ(process_hash_key(), key);
    const hash_key first = *key;
    EXPECT_EQ(process_hash_key()->words[0], first.words[0]);
    EXPECT_EQ(process_hash_key()->words[1], first.words[1]);
    EXPECT_FALSE(first.words[0] == 0 && first.words[1] == 0);
}

// What the key tool printed in a process of its own: the key, then how getrandom fared there. With
// refuse_getrandom the call fails with ENOSYS in that process, as under a seccomp filter that denies it or
// on a kernel without it.
std::string key_of_a_new_process(bool refuse_getrandom) {
    int out[2];
    if (pipe(out) != 0)
        return "pipe: " + std::string(strerror(errno));
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        if (refuse_getrandom)
            harness::refuse_system_call(SYS_getrandom, -1, ENOSYS);
        execl(PROCESS_KEY_TOOL, PROCESS_KEY_TOOL, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the key tool failed: " + text;
}

// No two processes share a key, drawn from the kernel or mixed without it: a peer that learns the buckets
// of one run's names learns nothing of the next run's.
TEST(process_hash_key, differs_between_processes_with_or_without_getrandom) {
    const std::pair<bool, std::string> cases[] = {{false, " getrandom ok\n"},
                                                  {true, " getrandom " + std::to_string(ENOSYS) + "\n"}};
    for (const auto& [refuse, outcome] : cases) {
        SCOPED_TRACE(refuse ? "getrandom refused" : "getrandom allowed");
        const std::string first = key_of_a_new_process(refuse);
        const std::string second = key_of_a_new_process(refuse);
        ASSERT_EQ(first.size(), 32 + outcome.size()) << first;
        ASSERT_EQ(second.size(), 32 + outcome.size()) << second;
        EXPECT_EQ(first.substr(32), outcome);
        EXPECT_EQ(second.substr(32), outcome);
        EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), 32u) << first;
        EXPECT_NE(first.substr(0, 32), second.substr(0, 32));
        EXPECT_NE(first.substr(0, 32), std::string(32, '0'));
    }
}

}  // namespace

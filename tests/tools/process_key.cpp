// Prints the process's hash key as 32 hexadecimal digits, then "getrandom" and the call's outcome in this
// process ("ok" or the error's number), so that a test can compare the keys of separate processes and
// tell which way each key was made.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "keyed_hash.h"

int main() {
    const hash_key* key = process_hash_key();
    unsigned char byte = 0;
    const bool drawn = getrandom(&byte, 1, GRND_NONBLOCK) == 1;
    const int error = errno;
    printf("%016llx%016llx getrandom ", static_cast<unsigned long long>(key->words[0]),
           static_cast<unsigned long long>(key->words[1]));
    if (drawn)
        printf("ok\n");
    else
        printf("%d\n", error);
    return 0;
}

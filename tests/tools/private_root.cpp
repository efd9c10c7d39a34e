// Runs a program (the Docker engine of the tests) with a / that is the root of a mount: where / is a plain
// directory (a chroot), in a mount namespace of its own whose / is one, every mount private; elsewhere as
// it is.
// Usage: private_root PROGRAM [ARGUMENT...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "harness.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: private_root PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    harness::root_mount_for_engines();
    execv(argv[1], argv + 1);
    fprintf(stderr, "private_root: %s: %s\n", argv[1], strerror(errno));
    return 127;
}

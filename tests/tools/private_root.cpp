// Runs a program in a mount namespace of its own whose / is the root of a mount, every mount private.
// The Docker engine changes the propagation of / whenever it unpacks an image, which fails where / is a
// plain directory (a chroot); where / is a mount point already, the program runs as it is.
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
    if (!harness::root_is_a_mount_point())
        harness::private_mount_namespace(true);
    execv(argv[1], argv + 1);
    fprintf(stderr, "private_root: %s: %s\n", argv[1], strerror(errno));
    return 127;
}

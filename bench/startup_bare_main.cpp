// The peer of the start-up benchmark (startup_bench.h): the same program
// without the library, storing the same document in the same spool folders
// by hand with the C library's calls alone (a file of its own made with
// O_EXCL in the destination's log/, one append, closed). Built twice: as a C++ program
// (linked with the C++ runtime, as every C++ application is) and with
// nothing but the C library.
//
//   vxmetrics_bench_startup_bare MSG_FOLDER DOCUMENT
//   vxmetrics_bench_startup_bare - -     ends as soon as main is reached
//
// Exit status 0 when the document was stored, 1 when not, 2 for a usage error.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s MSG_FOLDER DOCUMENT\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[1], "-") == 0) {
        return 0;
    }
    // As the library stores a process's first metric: a file of its own in
    // the destination's log/, one append.
    char stored[4096];
    const int pid = static_cast<int>(getpid());
    if (snprintf(stored, sizeof stored, "%s/log/%d.bare", argv[1], pid) >= static_cast<int>(sizeof stored)) {
        return 1;
    }
    const int file = open(stored, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        perror(stored);
        return 1;
    }
    const size_t length = strlen(argv[2]);
    const bool written = write(file, argv[2], length) == static_cast<ssize_t>(length);
    if (close(file) != 0 || !written) {
        perror(stored);
        return 1;
    }
    return 0;
}

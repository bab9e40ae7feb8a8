// Shared by the two programs: standard descriptors that the caller left
// closed are filled with /dev/null before anything else is opened, so that
// the protocol's UDP socket can never be taken for standard input, output
// or error. A client started with its input closed would otherwise read
// the datagrams that reach its port as lines to send.
#ifndef KELTCP_APPS_STANDARD_DESCRIPTORS_H
#define KELTCP_APPS_STANDARD_DESCRIPTORS_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (read
// only for 0, write only for 1 and 2). Returns false when one of them
// could not be filled; the program must then not go on.
inline bool fill_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;  // open
        }
        // The lower descriptors are open by now, so open() returns `fd`.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return false;
        }
        if (opened != fd) {
            const bool moved = dup2(opened, fd) == fd;
            close(opened);
            if (!moved) {
                return false;
            }
        }
    }
    return true;
}

#endif

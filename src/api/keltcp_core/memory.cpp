// The transport core's two small helpers, used by the wire format, the
// endpoint, the reception thread and the engine alike: a heap allocation
// that ends the process when memory runs out, and the smaller of two sizes.
#include <cstdio>
#include <cstdlib>

#include "api/keltcp_core.h"

void *checked_malloc(std::size_t size) {
    void *p = std::malloc(size);
    if (p == nullptr) {
        std::fprintf(stderr, "keltcp: out of memory (%zu bytes)\n", size);
        std::exit(1);
    }
    return p;
}

int32_t min_size(int32_t s1, int32_t s2) {
    return s1 <= s2 ? s1 : s2;
}

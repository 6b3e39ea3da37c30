/* Needs glibc alone, but one of its symbols only glibc 2.25 and later have:
 * the dependency check must reject it for that version alone. */
#include <stddef.h>
#include <unistd.h>

__attribute__((visibility("default"))) int oomsentry_fixture_entropy(void* buffer, size_t length) {
    return getentropy(buffer, length);
}

/* Needs a library outside glibc, and otherwise only glibc symbols as old as
 * glibc 2.2.5: the dependency check must reject it for that need alone. */
#include <string.h>

int oomsentry_tiny_answer(void);

__attribute__((visibility("default"))) int oomsentry_fixture_answer(const char* text) {
    return oomsentry_tiny_answer() + (int)strlen(text);
}

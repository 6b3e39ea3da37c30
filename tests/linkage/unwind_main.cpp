// Throws and catches inside the portably linked fixture library; an unwinder
// that cannot find the library's unwind tables ends the process instead.
#include <cstddef>
#include <cstdio>
#include <cstring>

extern "C" int oomsentry_fixture_unwind(int which, char* out, std::size_t size);

int main() {
    struct Case {
        int which;
        const char* expected;
    };
    const Case cases[] = {{0, "thrown three frames down"}, {1, "std::bad_alloc"}};
    int failures = 0;
    for (const Case& c : cases) {
        char message[128] = "";
        int result = oomsentry_fixture_unwind(c.which, message, sizeof message);
        if (result != 0 || std::strcmp(message, c.expected) != 0) {
            std::printf("case %d: expected \"%s\" caught, got %d \"%s\"\n", c.which, c.expected, result, message);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// Linked the compiler's default way: the dynamic C++ runtime, and stat,
// which glibc 2.33 and later bind to GLIBC_2.33. The dependency check must
// reject it.
#include <stdexcept>
#include <string>
#include <sys/stat.h>

extern "C" __attribute__((visibility("default"))) int oomsentry_fixture_is_file(const char* path) {
    struct stat info{};
    if (::stat(path, &info) != 0) throw std::runtime_error("no such file: " + std::string(path));
    return S_ISREG(info.st_mode) ? 1 : 0;
}

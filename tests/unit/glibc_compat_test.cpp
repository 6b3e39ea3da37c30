#include <gtest/gtest.h>

#include <dlfcn.h>
#include <exception>
#include <string>
#include <sys/auxv.h>
#include <unistd.h>

#ifdef DLFO_EH_SEGMENT_TYPE

// The replacement the shipped library's unwinder calls (src/glibc_compat.cpp).
extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result);

namespace {

int in_this_program = 0;

struct Address {
    std::string what;
    const void* address;
};

// The replacement must answer as the C library itself does, for code and data
// of the program, of shared libraries, of the kernel's vDSO, and for addresses
// in no loaded object.
TEST(FindObject, AnswersAsTheCLibraryDoes) {
    int on_stack = 0;
    const char* vdso = reinterpret_cast<const char*>(getauxval(AT_SYSINFO_EHDR));
    const Address addresses[] = {
        {"a function of the program", reinterpret_cast<const void*>(&__wrap__dl_find_object)},
        {"data of the program", &in_this_program},
        {"a function of libc", reinterpret_cast<const void*>(&::write)},
        {"a function of libstdc++", reinterpret_cast<const void*>(&std::terminate)},
        {"the vDSO", vdso != nullptr ? vdso + 16 : nullptr},
        {"the stack", &on_stack},
        {"address zero", nullptr},
    };
    for (const auto& [what, address] : addresses) {
        SCOPED_TRACE(what);
        dl_find_object expected{};
        dl_find_object got{};
        int expected_result = _dl_find_object(const_cast<void*>(address), &expected);
        ASSERT_EQ(__wrap__dl_find_object(const_cast<void*>(address), &got), expected_result);
        if (expected_result != 0) continue;
        EXPECT_EQ(got.dlfo_map_start, expected.dlfo_map_start);
        EXPECT_EQ(got.dlfo_map_end, expected.dlfo_map_end);
        EXPECT_EQ(got.dlfo_eh_frame, expected.dlfo_eh_frame);
    }
}

}  // namespace

#endif

# Cross build for 64-bit ARM Linux with Debian's cross compiler:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# The agent compiles against the arm64 JDK's headers (OOMSENTRY_TARGET_JDK,
# Debian's openjdk-17-jdk-headless:arm64 by default); the build machine's own
# JDK compiles the Java test programs, whose bytecode runs anywhere. The tests
# run under qemu-aarch64 when it is installed (-DOOMSENTRY_EMULATE=OFF: never).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(OOMSENTRY_CROSS_PREFIX aarch64-linux-gnu- CACHE STRING "Prefix of the cross tools' names")
set(CMAKE_C_COMPILER ${OOMSENTRY_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${OOMSENTRY_CROSS_PREFIX}g++)

set(OOMSENTRY_TARGET_JDK /usr/lib/jvm/java-17-openjdk-arm64 CACHE PATH "The JDK of the target machine")

option(OOMSENTRY_EMULATE "Run the tests under qemu-aarch64 when it is installed" ON)
if(OOMSENTRY_EMULATE)
  find_program(OOMSENTRY_QEMU_AARCH64 qemu-aarch64)
  if(OOMSENTRY_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OOMSENTRY_QEMU_AARCH64})
  endif()
endif()

# Libraries and headers of the target (multiarch and the cross sysroot);
# programs of the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

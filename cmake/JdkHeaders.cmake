# Finds the JDK that builds the Java programs, and its jni.h and jvmti.h.
# A cross build names the target machine's JDK in OOMSENTRY_TARGET_JDK (see
# cmake/toolchain-aarch64.cmake): its headers describe the target's machine,
# and its java runs the tests. The build machine's JDK still compiles the Java
# programs.
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
if(OOMSENTRY_TARGET_JDK)
  set(JAVA_INCLUDE_PATH ${OOMSENTRY_TARGET_JDK}/include)
  set(JAVA_INCLUDE_PATH2 ${OOMSENTRY_TARGET_JDK}/include/linux)
  foreach(header ${JAVA_INCLUDE_PATH}/jni.h ${JAVA_INCLUDE_PATH}/jvmti.h ${JAVA_INCLUDE_PATH2}/jni_md.h)
    if(NOT EXISTS ${header})
      message(FATAL_ERROR "${header} not found: OOMSENTRY_TARGET_JDK must name a JDK of the target machine "
                          "(on Debian: dpkg --add-architecture arm64; apt-get install openjdk-17-jdk-headless:arm64)")
    endif()
  endforeach()
  set(OOMSENTRY_TARGET_JAVA ${OOMSENTRY_TARGET_JDK}/bin/java)
  return()
endif()
if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  file(REAL_PATH ${Java_JAVAC_EXECUTABLE} _javac)
  get_filename_component(_java_bin ${_javac} DIRECTORY)
  get_filename_component(JAVA_HOME ${_java_bin} DIRECTORY)
endif()
find_package(JNI)
if(NOT JAVA_INCLUDE_PATH OR NOT JAVA_INCLUDE_PATH2)
  message(FATAL_ERROR "JDK headers jni.h/jvmti.h not found; install a JDK (openjdk-17-jdk-headless)")
endif()
set(OOMSENTRY_TARGET_JAVA ${Java_JAVA_EXECUTABLE})

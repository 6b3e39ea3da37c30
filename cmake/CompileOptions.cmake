# The project's own compile and link options, given to each of its targets
# (the agent's objects and library, the tests, the fuzzers, the benchmark's
# agent) rather than to the whole build: what the build finds or fetches
# (GoogleTest) is compiled with its own flags, not with these warnings.
function(oomsentry_compile_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OOMSENTRY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # What `version` prints.
  target_compile_definitions(${target} PRIVATE OOMSENTRY_VERSION="${PROJECT_VERSION}")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang 16 implements what libstdc++ 12's <expected> needs but still
    # advertises the older concepts level, which hides std::expected.
    # -Wthread-safety checks the locks written beside the members they guard
    # (base/mutex.hpp). C++ only: the tests' C fixtures may be built by gcc.
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined -D__cpp_concepts=202002L -Wthread-safety>)
  endif()
  if(OOMSENTRY_FUZZ)
    target_compile_options(${target} PRIVATE
      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(OOMSENTRY_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(OOMSENTRY_THREAD_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

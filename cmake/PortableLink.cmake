# Links a shared library so that it loads on x86-64 or arm64 glibc 2.17 and later, like
# a library built on such a system, whatever glibc the build machine has:
# - libstdc++ and libgcc are linked in, so no C++ runtime is needed at run time;
#   the version script keeps them, with everything else, private;
# - --gc-sections drops the unused archive members' references (std::random_device
#   would need getentropy and arc4random);
# - the references a newer toolchain binds to newer glibc versions go to the
#   replacements in src/base/glibc_compat.cpp (which the target must contain);
# - libpthread.so.0 is needed explicitly: before glibc 2.34 the pthread
#   functions the replacements call lived there.
# tests/check_library_dependencies.sh checks the result; a symbol it reports
# gets a replacement there and its name in the list below.
function(oomsentry_portable_link target exports_map)
  set(wrapped
    pthread_once __pthread_key_create pthread_create pthread_join pthread_attr_setstacksize pthread_setname_np
    pthread_sigmask pthread_cond_clockwait __libc_single_threaded _dl_find_object)
  list(TRANSFORM wrapped PREPEND "-Wl,--wrap=")
  target_link_options(${target} PRIVATE
    -static-libstdc++ -static-libgcc
    -Wl,--version-script=${exports_map} -Wl,-z,defs -Wl,--gc-sections
    ${wrapped})
  target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed -l:libpthread.so.0 -Wl,--pop-state)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports_map})
endfunction()

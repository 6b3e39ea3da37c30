/* A library of one function and no symbol versions: what a library that is
 * not part of glibc looks like to the dependency check, and nothing more. */
__attribute__((visibility("default"))) int oomsentry_tiny_answer(void) { return 42; }

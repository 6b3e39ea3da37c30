/*
 * Gives each kind of Error one factory that wraps its parts in the matching alternative of the
 * variant. Two readers take the variant apart again: os_error looks for an operating system error
 * number, and to_string visits it with TextForm to build the printed line. The message is stored
 * as given; prefixes, codes and system text are added only when the error is printed.
 */
#include "base/err.hpp"

namespace oomsentry {

Error Error::jni(std::string message) { return Error(Jni{std::move(message)}); }

Error Error::jvmti(std::string message, std::int32_t code) { return Error(JvmTi{std::move(message), code}); }

// The number is kept as a system_category code, so value() later returns the same errnum. With
// "open x" and ENOENT the text becomes "open x: I/O error: No such file or directory (os error
// 2)".
Error Error::io(std::string message, int errnum) {
    return Error(Io{std::move(message), std::error_code(errnum, std::system_category())});
}

Error Error::thread_exhaustion(std::string verb_phrase) {
    return Error(ActionUnavailableOnThreadExhaustion{std::move(verb_phrase)});
}

Error Error::call(std::string message, int errnum) { return Error(Call{std::move(message), errnum}); }

Error Error::config(std::string message) { return Error(Config{std::move(message)}); }

Error Error::system(std::string message, int errnum) { return Error(System{std::move(message), errnum}); }

Error Error::unavailable(std::string message) { return Error(Unavailable{std::move(message)}); }

// A JvmTi error also yields 0, because its code is not an errno value.
int Error::os_error() const {
    if (const auto* io = std::get_if<Io>(&variant_)) return io->error.value();
    if (const auto* system = std::get_if<System>(&variant_)) return system->errnum;
    if (const auto* call = std::get_if<Call>(&variant_)) return call->errnum;
    return 0;
}

std::string errno_text(int errnum) { return std::system_category().message(errnum); }

namespace {

// There is one overload per alternative and no catch-all, so a new kind of error without a text
// here does not compile.
struct TextForm {
    std::string operator()(const Error::Jni& e) const { return "JNI call failed: " + e.message; }
    std::string operator()(const Error::JvmTi& e) const { return e.message + ": " + std::to_string(e.code); }
    std::string operator()(const Error::Io& e) const {
        return e.message + ": I/O error: " + errno_text(e.error.value()) + " (os error " +
               std::to_string(e.error.value()) + ")";
    }
    // The phrase must read on after "cannot", so it starts with a bare verb.
    std::string operator()(const Error::ActionUnavailableOnThreadExhaustion& e) const {
        return "cannot " + e.verb_phrase + " since the JVM is unable to create a thread";
    }
    // errnum stays out of the text; callers get it from os_error.
    std::string operator()(const Error::Call& e) const { return e.message; }
    std::string operator()(const Error::Config& e) const { return e.message; }
    std::string operator()(const Error::System& e) const { return e.message + ": " + errno_text(e.errnum); }
    std::string operator()(const Error::Unavailable& e) const { return e.message; }
};

}  // namespace

std::string to_string(const Error& error) { return std::visit(TextForm{}, error.variant()); }

}  // namespace oomsentry

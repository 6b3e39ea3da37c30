#include "base/err.hpp"

#include <cstring>

namespace oomsentry {

Error Error::jni(std::string message) { return Error(Jni{std::move(message)}); }

Error Error::jvmti(std::string message, std::int32_t code) { return Error(JvmTi{std::move(message), code}); }

Error Error::io(std::string message, int errnum) {
    return Error(Io{std::move(message), std::error_code(errnum, std::system_category())});
}

Error Error::thread_exhaustion(std::string verb_phrase) {
    return Error(ActionUnavailableOnThreadExhaustion{std::move(verb_phrase)});
}

Error Error::call(std::string message) { return Error(Call{std::move(message)}); }

namespace {

struct TextForm {
    std::string operator()(const Error::Jni& e) const { return "JNI call failed: " + e.message; }
    std::string operator()(const Error::JvmTi& e) const { return e.message + ": " + std::to_string(e.code); }
    std::string operator()(const Error::Io& e) const {
        return e.message + ": I/O error: " + e.error.message() + " (os error " + std::to_string(e.error.value()) + ")";
    }
    std::string operator()(const Error::ActionUnavailableOnThreadExhaustion& e) const {
        return "cannot " + e.verb_phrase + " since the JVM is unable to create a thread";
    }
    std::string operator()(const Error::Call& e) const { return e.message; }
};

}  // namespace

std::string to_string(const Error& error) { return std::visit(TextForm{}, error.variant()); }

}  // namespace oomsentry

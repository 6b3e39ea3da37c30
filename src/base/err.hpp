#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace oomsentry {

// The agent's single error type. Errors are values: they travel up unchanged
// and are printed in one place (the controller), through to_string.
class Error {
public:
    struct Jni {
        std::string message;
    };
    struct JvmTi {
        std::string message;
        std::int32_t code;
    };
    struct Io {
        std::string message;
        std::error_code error;
    };
    struct ActionUnavailableOnThreadExhaustion {
        std::string verb_phrase;
    };
    // A Java method or a diagnostic command that failed; the message names it
    // as a person would write it, and says why. errnum is the operating
    // system's error number the JVM's answer names, 0 where it names none.
    struct Call {
        std::string message;
        int errnum = 0;
    };
    // An option or a limit the agent refuses; the message is the whole line.
    struct Config {
        std::string message;
    };
    // A system call that failed where the agent sets itself up: what it was
    // doing, then the operating system's reason.
    struct System {
        std::string message;
        int errnum;
    };
    // Something the agent needs from its surroundings is not there; the
    // message says what.
    struct Unavailable {
        std::string message;
    };
    using Variant =
        std::variant<Jni, JvmTi, Io, ActionUnavailableOnThreadExhaustion, Call, Config, System, Unavailable>;

    static Error jni(std::string message);
    static Error jvmti(std::string message, std::int32_t code);
    // errnum is an operating-system error number (errno).
    static Error io(std::string message, int errnum);
    static Error thread_exhaustion(std::string verb_phrase);
    // errnum is the operating system's error number the JVM's answer names.
    static Error call(std::string message, int errnum = 0);
    static Error config(std::string message);
    // errnum is an operating-system error number (errno).
    static Error system(std::string message, int errnum);
    static Error unavailable(std::string message);

    const Variant& variant() const { return variant_; }
    // The operating system's error number of an Io or System error, or the one
    // a Call's answer names, else 0.
    int os_error() const;

private:
    explicit Error(Variant v) : variant_(std::move(v)) {}
    Variant variant_;
};

std::string to_string(const Error& error);

// The operating system's text for an error number: "No such file or directory".
std::string errno_text(int errnum);

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace oomsentry

// Passes a failed Result's error up unchanged, else gives its value (nothing for
// a Result<void>). A statement expression, since only it can both return from
// the function and yield a value; so it must not be used inside a lambda whose
// return type is not a Result. A temporary's value is moved out, an lvalue's copied.
#define OOMSENTRY_TRY(...)                                                                              \
    ({                                                                                                  \
        auto&& oomsentry_try_result_ = (__VA_ARGS__);                                                   \
        using oomsentry_try_type_ = decltype(oomsentry_try_result_);                                    \
        if (!oomsentry_try_result_)                                                                     \
            return ::oomsentry::fail(std::forward<oomsentry_try_type_>(oomsentry_try_result_).error()); \
        *std::forward<oomsentry_try_type_>(oomsentry_try_result_);                                      \
    })

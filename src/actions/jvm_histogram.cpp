#include "actions/jvm_histogram.hpp"

#include "actions/attach_command.hpp"
#include "base/processors.hpp"

namespace oomsentry {

Result<std::optional<std::string>> jvm_class_histogram() {
    auto up = OOMSENTRY_TRY(AttachCommand::listening());
    if (!up) return std::optional<std::string>();
    std::string command = "GC.class_histogram";
    // The JVM's own choice is three eighths of its processors.
    if (auto parallel = AttachCommand::takes_option(command, "-parallel"); parallel && *parallel) {
        command += " -parallel=" + std::to_string(usable_processors());
    }
    auto table = OOMSENTRY_TRY(AttachCommand::run(command));
    return std::optional<std::string>(std::move(table));
}

}  // namespace oomsentry

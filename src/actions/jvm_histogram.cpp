#include "actions/jvm_histogram.hpp"

#include "actions/attach_command.hpp"

namespace oomsentry {

Result<std::optional<std::string>> jvm_class_histogram() {
    auto up = OOMSENTRY_TRY(AttachCommand::listening());
    if (!up) return std::optional<std::string>();
    std::string command = "GC.class_histogram";
    // The JVM's own choice is three eighths of its processors.
    if (unsigned threads = AttachCommand::parallel_threads(command)) command += " -parallel=" + std::to_string(threads);
    auto table = OOMSENTRY_TRY(AttachCommand::run(command));
    return std::optional<std::string>(std::move(table));
}

}  // namespace oomsentry

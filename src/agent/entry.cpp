#include "agent/entry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

#include "jvm/env.hpp"
#include "jvm/env_jni.hpp"
#include "io/fatal.hpp"
#include "io/output.hpp"
#include "options/parms.hpp"

namespace oomsentry {

namespace {

std::unique_lock<std::mutex> take_global_lock() {
    try {
        return std::unique_lock<std::mutex>(static_context().lock);
    } catch (const std::system_error&) {
        fatal("static lock was not acquired");
    }
}

// A JVM started with standard output or error closed may later open a file
// under that number; the agent's lines must never land in it.
void occupy_closed_standard_descriptors() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0 || null_fd == fd) continue;
        dup2(null_fd, fd);
        close(null_fd);
    }
}

// After help or version: the JVM ends with status 0 through System.exit, its
// own orderly way out, once it can run Java and before the launcher loads
// the program's class.
void exit_at_vm_init(jvmtiEnv*, JNIEnv* jni_env) {
    try {
        env::JniEnv jni(jni_env);
        auto system = jni.find_class("java/lang/System");
        if (system) {
            auto exit = jni.get_static_method_id(*system, "exit", "(I)V");
            if (exit) (void)jni.call_static_void_method_with_jint(*system, *exit, 0);
        }
    } catch (...) {
        // Nothing may unwind into the JVM; the exit below still comes.
    }
    // System.exit does not return; when it could not be called the program
    // must not run either.
    _exit(0);
}

// Prints what was asked, one write each line, and has the JVM end at VMInit.
jint answer_info_request(jvmtiEnv* jvmti, InfoRequest request, Output& err, Output& out) {
    for (const std::string& line : info_lines(request)) (void)out.write(line + "\n");
    auto registered = env::JvmTiEnv(jvmti).on_vm_init(&exit_at_vm_init);
    if (!registered) return load_failure(err, registered.error());
    return 0;
}

}  // namespace

StaticContext& static_context() {
    static StaticContext STATIC_CONTEXT;
    return STATIC_CONTEXT;
}

jint agent_on_load(JavaVM* vm, const char* options, Output& err, Output& out) {
    auto get_env = vm->functions->GetEnv;
    if (get_env == nullptr) fatal("GetEnv function not found");
    jvmtiEnv* jvmti = nullptr;
    jint got = get_env(vm, reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_REQUESTED);
    if (got != JNI_OK) {
        (void)err.write("ERROR: GetEnv failed: " + std::to_string(got) + "\n");
        return -1;
    }

    if (auto request = info_request(options)) return answer_info_request(jvmti, *request, err, out);

    auto controller = AgentController::create(jvmti, options, err, out);
    if (!controller) return controller.error();
    bool needs_vm_init = (*controller)->needs_vm_init();
    {
        auto guard = take_global_lock();
        StaticContext& ctx = static_context();
        ctx.context.controller.reset();
        ctx.context.controller = std::move(*controller);
    }

    // The controller is stored before the events are enabled, so no event can
    // find the context empty.
    // Without VMInit there is no reserve and no warm-up, and the events take
    // the path that looks everything up: no reason to refuse the load.
    if (needs_vm_init) (void)env::JvmTiEnv(jvmti).on_vm_init(&vm_init);
    auto registered = env::JvmTiEnv(jvmti).on_resource_exhausted(&resource_exhausted);
    if (!registered) return load_failure(err, registered.error());
    return 0;
}

namespace {

// An action's own JNI call can exhaust the heap while this thread holds the
// lock; waiting for it there would deadlock, so the nested event is skipped.
thread_local bool handling_event = false;

template <typename Handle>
void dispatch_event(Handle&& handle) {
    if (handling_event) return;
    handling_event = true;
    try {
        auto guard = take_global_lock();
        if (AgentController* controller = static_context().context.controller.get()) handle(*controller);
    } catch (...) {
        // Nothing may unwind into the JVM; the event is dropped.
    }
    handling_event = false;
}

class TriggerSink final : public ExhaustionSink {
public:
    void on_exhaustion(JNIEnv* jni_env, jint flags, std::string_view first_line) override {
        dispatch_event([&](AgentController& controller) { controller.on_exhaustion(jni_env, flags, first_line); });
    }
};

}  // namespace

ExhaustionSink& trigger_sink() {
    static TriggerSink sink;
    return sink;
}

void resource_exhausted(jvmtiEnv*, JNIEnv* jni_env, jint flags) {
    dispatch_event([&](AgentController& controller) { controller.on_oom(jni_env, flags); });
}

void vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env) {
    // An exhaustion that the controller's Java calls meet here is the
    // agent's own; as an event it would wait for the lock this thread holds.
    env::AgentWorkScope own_work;
    try {
        auto guard = take_global_lock();
        if (auto* controller = static_context().context.controller.get()) controller->on_vm_init(jvmti_env, jni_env);
    } catch (...) {
        // Nothing may unwind into the JVM; the events take the path without
        // the reserve and the warm-up.
    }
}

}  // namespace oomsentry

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    try {
        oomsentry::occupy_closed_standard_descriptors();
        return oomsentry::agent_on_load(vm, options, oomsentry::standard_error(), oomsentry::standard_output());
    } catch (...) {
        (void)oomsentry::standard_error().write("ERROR: oomsentry could not be loaded\n");
        return JNI_ERR;
    }
}

#include "agent/entry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

#include "actions/attach_command.hpp"
#include "agent/composition.hpp"
#include "agent/load_once.hpp"
#include "agent/startup_warnings.hpp"
#include "jvm/env.hpp"
#include "jvm/env_jni.hpp"
#include "jvm/jvmti_error_name.hpp"
#include "io/fatal.hpp"
#include "io/output.hpp"
#include "io/unique_fd.hpp"
#include "options/parms.hpp"

namespace oomsentry {

namespace {

// The caller holds it from then on, in a Lock that adopts it.
void take_global_lock(StaticContext& ctx) ACQUIRE(ctx.lock) {
    try {
        ctx.lock.lock();
    } catch (const std::system_error&) {
        fatal("static lock was not acquired");
    }
}

// A JVM started with standard output or error closed may later open a file
// under that number; the agent's lines must never land in it.
void occupy_closed_standard_descriptors() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        UniqueFd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
        // The lower one closed may have taken this number already.
        if (!null_fd || null_fd.get() == fd) {
            (void)null_fd.release();
            continue;
        }
        dup2(null_fd.get(), fd);
    }
}

// After help or version: the JVM ends with status 0 through System.exit, its
// own orderly way out, once it can run Java and before the launcher loads
// the program's class.
class ExitAtVmInit final : public env::EventHandler {
public:
    void on_resource_exhausted(JNIEnv*, jint, const char*) override {}
    void on_vm_init(jvmtiEnv*, JNIEnv* jni_env) override {
        env::JniEnv jni(jni_env);
        auto system = jni.find_class("java/lang/System");
        if (system) {
            auto exit = jni.static_method<void(jint)>(*system, "System.exit", "(I)V");
            if (exit) (void)jni.call_static(*system, *exit, 0);
        }
        // System.exit does not return; when it could not be called the program
        // must not run either.
        _exit(0);
    }
};

// Prints what was asked, one write each line, and has the JVM end at VMInit.
jint answer_info_request(jvmtiEnv* jvmti, InfoRequest request, Output& err, Output& out) {
    for (const std::string& line : info_lines(request)) (void)out.write(line + "\n");
    // Leaked, like the context: the handler must outlive the callbacks.
    static auto* const exit_handler = new ExitAtVmInit;
    env::JvmTiEnv env(jvmti);
    auto installed = env.set_event_handler(*exit_handler);
    if (!installed) return load_failure(err, installed.error());
    auto enabled = env.enable_event(JVMTI_EVENT_VM_INIT);
    if (!enabled) return load_failure(err, enabled.error());
    return 0;
}

// Whether an earlier load of this library set the agent up.
bool controller_stored() {
    StaticContext& ctx = static_context();
    take_global_lock(ctx);
    Lock guard(ctx.lock, std::adopt_lock);
    return ctx.context.controller != nullptr;
}

// The one way from an event to the controller. The re-entry guard is the
// caller's: the JVM's callbacks skip an event on a thread doing the agent's
// own work, and the watchers run on agent threads.
template <typename Handle>
void with_context(Handle&& handle) {
    StaticContext& ctx = static_context();
    take_global_lock(ctx);
    Lock guard(ctx.lock, std::adopt_lock);
    handle(ctx.context);
}

class ControllerEvents final : public env::EventHandler, public ExhaustionSink {
public:
    void on_resource_exhausted(JNIEnv* jni_env, jint flags, const char* description) override {
        handle(jni_env, Event::from_jvm(flags, description));
    }
    void on_vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env) override {
        with_context([&](AgentContext& context) {
            if (context.controller && context.vm_init) context.vm_init->start(jvmti_env, jni_env, *context.controller);
        });
    }
    // A JVM that exits while the listener is still coming up would leave its
    // trigger in /tmp for good, and a later JVM given the same pid would take
    // it for a start under way.
    void on_vm_death() override { AttachCommand::withdraw_trigger(); }
    void on_exhaustion(JNIEnv* jni_env, const Event& event) override {
        env::AgentWorkScope own_work;
        try {
            handle(jni_env, event);
        } catch (...) {
            // The watcher goes on; the exhaustion is dropped.
        }
    }

private:
    static void handle(JNIEnv* jni_env, const Event& event) {
        with_context([&](AgentContext& context) {
            if (context.controller) context.controller->on_oom(jni_env, event);
        });
    }
};

// Leaked, like the context.
ControllerEvents& events() {
    static auto* const EVENTS = new ControllerEvents;
    return *EVENTS;
}

}  // namespace

jint load_failure(Output& err, const Error& error) {
    if (std::holds_alternative<Error::Config>(error.variant())) {
        (void)err.write(to_string(error) + "\n");
        return REJECTED_OPTIONS;
    }
    const auto* jvmti_error = std::get_if<Error::JvmTi>(&error.variant());
    if (jvmti_error == nullptr) {
        (void)err.write("ERROR: " + to_string(error) + "\n");
        return JVMTI_ERROR_INTERNAL;
    }
    std::string_view name = jvmti_error_name(jvmti_error->code);
    (void)err.write("ERROR: " + jvmti_error->message + ": " +
                    std::string(name.empty() ? "unknown JVM TI error" : name) + " (" +
                    std::to_string(jvmti_error->code) + ")\n");
    return jvmti_error->code;
}

StaticContext& static_context() {
    // Leaked on purpose: a function-local static would be destroyed inside
    // exit() while the agent's threads still use it.
    static auto* const STATIC_CONTEXT = new StaticContext;
    return *STATIC_CONTEXT;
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

    // A second -agentpath of the agent (JAVA_TOOL_OPTIONS and the command
    // line, say) leaves the first one in charge: two would each act on every
    // event, and this one's options would silently change the first one's.
    if (controller_stored() || another_copy_loaded()) {
        (void)err.write(second_load_warning(options) + "\n");
        return 0;
    }

    auto agent = compose_agent(jvmti, options, err, out, events());
    if (!agent) return load_failure(err, agent.error());
    bool needs_vm_init = agent->vm_init->needed();
    {
        StaticContext& ctx = static_context();
        take_global_lock(ctx);
        Lock guard(ctx.lock, std::adopt_lock);
        ctx.context.controller.reset();
        ctx.context.controller = std::move(agent->controller);
        ctx.context.vm_init = std::move(agent->vm_init);
    }

    // The controller is stored before the events are enabled, so no event can
    // find the context empty.
    env::JvmTiEnv env(jvmti);
    auto installed = env.set_event_handler(events());
    if (!installed) return load_failure(err, installed.error());
    // Without VMInit there is no reserve and no warm-up, and the events take
    // the path that looks everything up: no reason to refuse the load.
    if (needs_vm_init) {
        (void)env.enable_event(JVMTI_EVENT_VM_INIT);
        (void)env.enable_event(JVMTI_EVENT_VM_DEATH);
    }
    auto enabled = env.enable_event(JVMTI_EVENT_RESOURCE_EXHAUSTED);
    if (!enabled) return load_failure(err, enabled.error());
    return 0;
}

env::EventHandler& controller_events() { return events(); }

ExhaustionSink& watch_sink() { return events(); }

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

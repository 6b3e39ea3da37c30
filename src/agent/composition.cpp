/*
 * Turns the option string into a ready agent: outputs first, since later parts write through them,
 * then threshold, container watch, actions, watchdog and the VMInit starter. compose_actions hands
 * the shared warm-up and evidence record to the actions that need them. At this stage the actions
 * only queue steps on the warm-up; the steps run once VmInitStart::start has launched its thread.
 * The first part that fails ends the composition, and its error goes back to the caller.
 */
#include "agent/composition.hpp"

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "actions/attach_command.hpp"
#include "actions/await_heap_dumps.hpp"
#include "actions/evidence_command.hpp"
#include "actions/flight_recording.hpp"
#include "actions/heapdump.hpp"
#include "actions/heaphistogram.hpp"
#include "actions/jvm_histogram.hpp"
#include "actions/poolstats.hpp"
#include "actions/process_memory.hpp"
#include "agent/kill.hpp"
#include "agent/kill_sequence.hpp"
#include "agent/startup_warnings.hpp"
#include "agent/termination_log.hpp"
#include "agent/threshold.hpp"
#include "io/nonblocking_output.hpp"
#include "jvm/env.hpp"
#include "options/parms.hpp"
#include "triggers/gc_collector_kind.hpp"
#include "triggers/gc_spiral_watcher.hpp"

namespace oomsentry {

namespace {

// What the parts of the actions share as they are built.
struct ActionParts {
    // The references point at compose_agent's locals, apart from outputs, which lives inside the
    // AgentOutputs object. An action or queued step that outlives the composition must therefore
    // hold its own copy or share, not a reference to this struct.
    jvmtiEnv* jvmti;
    const AgentParameters& parameters;
    const Outputs& outputs;
    const ContainerSetup& container;
    // Null unless a heap dump, a memory report or a flight recording is asked for, so the
    // histogram has to check it.
    const std::shared_ptr<Warmup>& warmup;
    // Null without an evidence command.
    const std::shared_ptr<EvidenceRecord>& record;
};

// Tagging is enabled at load, as the JVM allows only then.
Result<std::unique_ptr<HeapHistogram>> compose_histogram(const ActionParts& parts) {
    env::JvmTiEnv env(parts.jvmti);
    OOMSENTRY_TRY(env.enable_object_tagging());
    // The histogram asks the JVM's listener where it is up, and counts the
    // heap itself where not: the event does not start it.
    if (parts.warmup) {
        parts.warmup->also_prepare_at_once(
            [](const env::JniEnv&, const AttachCommand::Pause& pause) {
                (void)AttachCommand::start_listener_if_allowed(AttachCommand::LISTENER_START, pause);
            });
    }
    // The action gets its own copy of the environment, as the local one ends with this call.
    return std::make_unique<HeapHistogram>(std::make_unique<env::JvmTiEnv>(env),
                                           parts.parameters.heap_histogram_max_entries, parts.outputs,
                                           jvm_class_histogram);
}

// histogram: the one before it in the event, if any, which leaves the heap
// just collected.
Result<std::unique_ptr<HeapDump>> compose_heap_dump(const ActionParts& parts, const HeapHistogram* histogram) {
    const AgentParameters& parameters = parts.parameters;
    DumpSettings settings{.keep = parameters.heap_dump_keep,
                          .compression = static_cast<int>(parameters.heap_dump_compression),
                          .heap_in_use = [](const env::JniEnv& jni) -> std::optional<std::int64_t> {
                              // Unreadable figures give no value rather than zero, so they cannot
                              // be mistaken for an empty heap.
                              auto heap = heap_figures(jni);
                              if (!heap) return std::nullopt;
                              return heap->used;
                          },
                          .heap_just_collected = {}};
    // The dump does not collect the heap a second time.
    if (histogram != nullptr) settings.heap_just_collected = [histogram] { return histogram->take_collection(); };
    // The path is dereferenced unchecked: compose_actions calls this only when it is set.
    auto dump = OOMSENTRY_TRY(HeapDump::create(*parameters.heap_dump_path, parts.outputs, system_time, std::move(settings)));
    dump->use_warmup(parts.warmup);
    dump->record_into(parts.record);
    // No null check is needed here: compose_agent makes a warm-up whenever heap_dump_path is set.
    // Keep the two conditions in step.
    parts.warmup->also_prepare_at_once(
        [action = dump.get()](const env::JniEnv&, const AttachCommand::Pause& pause) { action->prepare(pause); });
    return dump;
}

Result<std::unique_ptr<FlightRecording>> compose_flight_recording(const ActionParts& parts) {
    // Recordings take the same keep setting as the heap dumps.
    auto recording = OOMSENTRY_TRY(FlightRecording::create(*parts.parameters.flight_recording_path,
                                                           parts.parameters.heap_dump_keep, parts.outputs));
    recording->record_into(parts.record);
    // As with the dump, a set recording path guarantees a warm-up.
    parts.warmup->also_prepare_at_once([action = recording.get()](const env::JniEnv& jni, const AttachCommand::Pause& pause) {
        action->prepare(jni, pause);
    });
    return recording;
}

// The actions in the order they run, the kills last; a part that cannot be
// built is the load's error.
Result<std::vector<std::unique_ptr<Action>>> compose_actions(const ActionParts& parts) {
    const AgentParameters& parameters = parts.parameters;
    std::vector<std::unique_ptr<Action>> actions;
    // Stays null without a histogram, and the dump's heap_just_collected then stays empty.
    const HeapHistogram* histogram = nullptr;
    if (parameters.print_heap_histogram) {
        auto action = OOMSENTRY_TRY(compose_histogram(parts));
        // Taken before the move below empties action. The object keeps its address in the list, so
        // the dump can hold this pointer.
        histogram = action.get();
        actions.push_back(std::move(action));
    }
    // A histogram alone has no warm-up, so no listener is requested for it. Together with the
    // memory report it does get one, through the report's warm-up.
    if (parts.warmup && (parameters.print_heap_histogram || parameters.heap_dump_path || parameters.flight_recording_path)) {
        parts.warmup->ask_for_listener_at_start();
    }
    // First steps run in the order they are queued here: the listener's start, then the dump's,
    // then the recording's.
    if (parameters.heap_dump_path) actions.push_back(OOMSENTRY_TRY(compose_heap_dump(parts, histogram)));
    if (parameters.flight_recording_path) actions.push_back(OOMSENTRY_TRY(compose_flight_recording(parts)));
    if (parameters.print_memory_usage) {
        auto report = std::make_unique<PoolStats>(parts.outputs);
        report->use_warmup(parts.warmup);
        report->name_heap_remedy(parts.container.limit_found);
        actions.push_back(std::move(report));
        // Shares the container watch, so compose_agent may move its own pointer away only after
        // this.
        actions.push_back(std::make_unique<ProcessMemory>(parts.outputs, parts.container.watch));
    }
    actions.push_back(std::make_unique<AwaitHeapDumps>(parts.outputs));
    // Placed after the actions that fill the record, so the command finds what they left.
    if (parameters.evidence_command) {
        actions.push_back(OOMSENTRY_TRY(EvidenceCommand::create(
            *parameters.evidence_command, parameters.evidence_command_timeout, parts.record, parts.outputs)));
    }
    KillSequence& kill_sequence = KillSequence::of_this_process();
    actions.push_back(std::make_unique<Kill>(SIGQUIT, kill_sequence));
    // SIGKILL cannot be caught, so an action placed after it could not count on running.
    actions.push_back(std::make_unique<Kill>(SIGKILL, kill_sequence));
    return actions;
}

// One line for a part that did not start: the agent goes on without it.
void say_not_started(Output& log, std::string_view part, const Result<>& started) {
    if (!started) (void)log.write("oomsentry: " + std::string(part) + " was not started: " + to_string(started.error()) + "\n");
}

}  // namespace

void VmInitStart::start(jvmtiEnv* jvmti_env, JNIEnv* jni_env, AgentController& controller) {
    env::JvmTiEnv jvmti(jvmti_env);
    env::JniEnv jni(jni_env);
    // Without the hook the controller takes the JVM as not exiting, and handles an event during
    // the exit like any other.
    if (auto hook = env::ExitHook::add(jvmti_env, jni)) controller.watch_exit(*hook);
    // Before the agent thread takes the early part, which asks it.
    if (reserve_) reserve_->find_freed_room_with(collector_freed_room);
    if (warmup_) {
        // Passes copies of the shared pointers: start moves its parameters into the thread's body,
        // and the members keep their shares.
        auto started = Warmup::start(warmup_, reserve_, jvmti, jni);
        // The events then take the path that looks everything up.
        if (!started) warmup_->mark_finished();
        say_not_started(log_, "the warm-up of the actions' Java calls", started);
    }
    if (gc_limits_) say_not_started(log_, "the GC spiral watch", start_gc_spiral_watch(*gc_limits_, sink_, jvmti, jni));
    if (container_watch_) {
        say_not_started(log_, "the container memory watch", ContainerWatch::start(container_watch_, jvmti, jni, sink_));
    }
}

Result<ComposedAgent> compose_agent(jvmtiEnv* jvmti, const char* options, Output& err, Output& out,
                                    ExhaustionSink& sink) {
    const AgentParameters parameters = OOMSENTRY_TRY(AgentParameters::parseParameters(options));
    // Written straight to err, as the agent's outputs do not exist yet.
    for (const std::string& line : startup_warnings(parameters)) (void)err.write(line + "\n");

    // The lines that say why the JVM ended, kept for the termination log.
    std::unique_ptr<TerminationLog> termination_log;
    // Without a path the log stays null, and AgentOutputs then uses the plain streams.
    if (auto path = TerminationLog::path_for(parameters.termination_log)) {
        termination_log = std::make_unique<TerminationLog>(std::move(*path), standard_error_without_waiting());
        OOMSENTRY_TRY(termination_log->start_writer());
    }
    KillSequence& kill_sequence = KillSequence::of_this_process();
    auto agent_outputs = std::make_unique<AgentOutputs>(err, out, standard_error_without_waiting(),
                                                        std::move(termination_log), kill_sequence);
    // Stays valid when agent_outputs is moved into the controller below: only the pointer moves,
    // not the object.
    const Outputs& outputs = agent_outputs->outputs();

    auto threshold = OOMSENTRY_TRY(Threshold::create(parameters.count_threshold, parameters.time_threshold, outputs.log));

    ContainerSetup container = set_up_container_watch(parameters.container_memory_percent(),
                                                      parameters.container_memory_limit.has_value(), err, "");

    // The dump, the recording and the report call Java, which needs room in
    // the heap and, the first time, classes to load.
    std::shared_ptr<Warmup> warmup;
    if (parameters.heap_dump_path || parameters.print_memory_usage || parameters.flight_recording_path) {
        warmup = std::make_shared<Warmup>();
    }
    // What the actions leave for the evidence command.
    std::shared_ptr<EvidenceRecord> record;
    if (parameters.evidence_command) record = std::make_shared<EvidenceRecord>();

    auto actions = OOMSENTRY_TRY(compose_actions(ActionParts{jvmti, parameters, outputs, container, warmup, record}));
    auto watchdog = OOMSENTRY_TRY(Watchdog::start(parameters.deadline, kill_sequence, outputs.log_now));

    // The reserve is made only along with a warm-up, whose thread is what allocates it. The
    // deadline is capped before the cast, so an option above LONGEST_DEADLINE_SECONDS becomes
    // exactly that many seconds; the controller adds it to the current time for the evidence
    // record.
    EventPreparation preparation{
        .reserve = warmup ? std::make_shared<HeapReserve>() : nullptr,
        .warmup = warmup,
        .record = record,
        .deadline = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
            std::min(parameters.deadline, Watchdog::LONGEST_DEADLINE_SECONDS))),
    };
    std::optional<GcSpiralLimits> gc_limits;
    // A gc_time_limit of 0 leaves the limits empty, and VmInitStart then starts no GC watch.
    if (parameters.gc_time_limit > 0) {
        gc_limits = GcSpiralLimits{static_cast<std::uint32_t>(parameters.gc_time_limit),
                                   static_cast<std::uint32_t>(parameters.gc_heap_limit),
                                   static_cast<std::uint32_t>(parameters.gc_window)};
    }
    // Must come after compose_actions, which still reads container.watch, and before preparation
    // is moved into the controller, which would leave a null reserve here.
    auto vm_init = std::make_unique<VmInitStart>(preparation.reserve, warmup, gc_limits, std::move(container.watch),
                                                 sink, outputs.log);
    ComposedAgent agent;
    // The controller takes over the outputs that vm_init logs through. ComposedAgent declares
    // vm_init second, so it is destroyed first, while those outputs still exist.
    agent.controller = std::make_unique<AgentController>(std::move(threshold), std::move(actions),
                                                         std::move(agent_outputs), std::move(watchdog),
                                                         std::move(preparation));
    agent.vm_init = std::move(vm_init);
    return agent;
}

}  // namespace oomsentry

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
#include "jvm/perf_counters.hpp"
#include "options/parms.hpp"
#include "triggers/gc_collector_kind.hpp"
#include "triggers/gc_spiral_watcher.hpp"

namespace oomsentry {

namespace {

// What the JVM's collector does with a freed array. Without the counters,
// the choice that serves every collector.
FreedRoom collector_freed_room() {
    auto mapping = own_perf_data_mapping();
    if (!mapping) return FreedRoom::own_page;
    auto counters = PerfCounters::over(*mapping);
    if (!counters) return FreedRoom::own_page;
    switch (collector_kind(*counters)) {
        case CollectorKind::serial_or_parallel: return FreedRoom::compacted;
        case CollectorKind::g1: return FreedRoom::regions;
        // Shenandoah gives an array larger than a region regions of its own,
        // freed at once, as G1 does.
        case CollectorKind::concurrent: return is_shenandoah(*counters) ? FreedRoom::regions : FreedRoom::own_page;
    }
    return FreedRoom::own_page;
}

// The actions in the order they run, the kills last; a part that cannot be
// built is the load's error.
Result<std::vector<std::unique_ptr<Action>>> compose_actions(jvmtiEnv* jvmti, const AgentParameters& parameters,
                                                             const Outputs& outputs, const ContainerSetup& container,
                                                             const std::shared_ptr<Warmup>& warmup,
                                                             const std::shared_ptr<EvidenceRecord>& record) {
    std::vector<std::unique_ptr<Action>> actions;
    const HeapHistogram* histogram = nullptr;
    if (parameters.print_heap_histogram) {
        env::JvmTiEnv env(jvmti);
        if (auto enabled = env.enable_object_tagging(); !enabled) return fail(std::move(enabled.error()));
        auto action = std::make_unique<HeapHistogram>(std::make_unique<env::JvmTiEnv>(env),
                                                      parameters.heap_histogram_max_entries, outputs,
                                                      jvm_class_histogram);
        histogram = action.get();
        actions.push_back(std::move(action));
    }
    // The histogram asks the JVM's listener where it is up, and counts the
    // heap itself where not: the event does not start it.
    if (warmup && parameters.print_heap_histogram) {
        warmup->also_prepare_at_once(
            [](const env::JniEnv&, const AttachCommand::Pause& pause) { AttachCommand::start_listener_ahead(pause); });
    }
    if (warmup && (parameters.print_heap_histogram || parameters.heap_dump_path || parameters.flight_recording_path)) {
        warmup->ask_for_listener_at_start();
    }
    if (parameters.heap_dump_path) {
        DumpSettings settings{.keep = parameters.heap_dump_keep,
                              .compression = static_cast<int>(parameters.heap_dump_compression),
                              .heap_in_use = [](const env::JniEnv& jni) -> std::optional<std::int64_t> {
                                  auto heap = heap_figures(jni);
                                  if (!heap) return std::nullopt;
                                  return heap->used;
                              },
                              .heap_just_collected = {}};
        // The histogram comes first in the event and leaves the heap just
        // collected: the dump does not collect it a second time.
        if (histogram != nullptr) settings.heap_just_collected = [histogram] { return histogram->take_collection(); };
        auto dump = HeapDump::create(*parameters.heap_dump_path, outputs, system_time, std::move(settings));
        if (!dump) return fail(std::move(dump.error()));
        (*dump)->use_warmup(warmup);
        (*dump)->record_into(record);
        warmup->also_prepare_at_once(
            [action = dump->get()](const env::JniEnv&, const AttachCommand::Pause& pause) { action->prepare(pause); });
        actions.push_back(std::move(*dump));
    }
    if (parameters.flight_recording_path) {
        auto recording = FlightRecording::create(*parameters.flight_recording_path, parameters.heap_dump_keep, outputs);
        if (!recording) return fail(std::move(recording.error()));
        (*recording)->record_into(record);
        warmup->also_prepare_at_once([action = recording->get()](const env::JniEnv& jni, const AttachCommand::Pause& pause) {
            action->prepare(jni, pause);
        });
        actions.push_back(std::move(*recording));
    }
    if (parameters.print_memory_usage) {
        auto report = std::make_unique<PoolStats>(outputs);
        report->use_warmup(warmup);
        report->name_heap_remedy(container.limit_found);
        actions.push_back(std::move(report));
        actions.push_back(std::make_unique<ProcessMemory>(outputs, container.watch));
    }
    actions.push_back(std::make_unique<AwaitHeapDumps>(outputs));
    if (parameters.evidence_command) {
        auto command = EvidenceCommand::create(*parameters.evidence_command, parameters.evidence_command_timeout,
                                               record, outputs);
        if (!command) return fail(std::move(command.error()));
        actions.push_back(std::move(*command));
    }
    KillSequence& kill_sequence = KillSequence::of_this_process();
    actions.push_back(std::make_unique<Kill>(SIGQUIT, kill_sequence));
    actions.push_back(std::make_unique<Kill>(SIGKILL, kill_sequence));
    return actions;
}

}  // namespace

void VmInitStart::start(jvmtiEnv* jvmti_env, JNIEnv* jni_env, AgentController& controller) {
    env::JvmTiEnv jvmti(jvmti_env);
    env::JniEnv jni(jni_env);
    if (auto hook = env::ExitHook::add(jvmti_env, jni)) controller.watch_exit(*hook);
    // Before the agent thread takes the early part, which asks it.
    if (reserve_) reserve_->find_freed_room_with(collector_freed_room);
    if (warmup_ && !Warmup::start(warmup_, reserve_, jvmti, jni)) warmup_->mark_finished();
    if (gc_limits_) (void)start_gc_spiral_watch(*gc_limits_, sink_, jvmti, jni);
    if (container_watch_) (void)ContainerWatch::start(container_watch_, jvmti, jni, sink_);
}

Result<ComposedAgent> compose_agent(jvmtiEnv* jvmti, const char* options, Output& err, Output& out,
                                    ExhaustionSink& sink) {
    auto parameters = AgentParameters::parseParameters(options);
    if (!parameters) return fail(std::move(parameters.error()));
    for (const std::string& line : startup_warnings(*parameters)) (void)err.write(line + "\n");

    // The lines that say why the JVM ended, kept for the termination log.
    std::unique_ptr<TerminationLog> termination_log;
    if (auto path = TerminationLog::path_for(parameters->termination_log)) {
        termination_log = std::make_unique<TerminationLog>(std::move(*path), standard_error_without_waiting());
        if (auto started = termination_log->start_writer(); !started) return fail(std::move(started.error()));
    }
    KillSequence& kill_sequence = KillSequence::of_this_process();
    auto agent_outputs = std::make_unique<AgentOutputs>(err, out, standard_error_without_waiting(),
                                                        std::move(termination_log), kill_sequence);
    const Outputs& outputs = agent_outputs->outputs();

    auto threshold = Threshold::create(parameters->count_threshold, parameters->time_threshold, outputs.log);
    if (!threshold) return fail(std::move(threshold.error()));

    ContainerSetup container = set_up_container_watch(parameters->container_memory_percent(),
                                                      parameters->container_memory_limit.has_value(), err, "");

    // The dump, the recording and the report call Java, which needs room in
    // the heap and, the first time, classes to load.
    std::shared_ptr<Warmup> warmup;
    if (parameters->heap_dump_path || parameters->print_memory_usage || parameters->flight_recording_path) {
        warmup = std::make_shared<Warmup>();
    }
    // What the actions leave for the evidence command.
    std::shared_ptr<EvidenceRecord> record;
    if (parameters->evidence_command) record = std::make_shared<EvidenceRecord>();

    auto actions = compose_actions(jvmti, *parameters, outputs, container, warmup, record);
    if (!actions) return fail(std::move(actions.error()));

    auto watchdog = Watchdog::start(parameters->deadline, kill_sequence, outputs.log_now);
    if (!watchdog) return fail(std::move(watchdog.error()));

    EventPreparation preparation{
        .reserve = warmup ? std::make_shared<HeapReserve>() : nullptr,
        .warmup = warmup,
        .record = record,
        .deadline = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
            std::min(parameters->deadline, Watchdog::LONGEST_DEADLINE_SECONDS))),
    };
    std::optional<GcSpiralLimits> gc_limits;
    if (parameters->gc_time_limit > 0) {
        gc_limits = GcSpiralLimits{static_cast<std::uint32_t>(parameters->gc_time_limit),
                                   static_cast<std::uint32_t>(parameters->gc_heap_limit),
                                   static_cast<std::uint32_t>(parameters->gc_window)};
    }
    auto vm_init = std::make_unique<VmInitStart>(preparation.reserve, warmup, gc_limits, std::move(container.watch),
                                                 sink, outputs.log);
    ComposedAgent agent;
    agent.controller = std::make_unique<AgentController>(std::move(*threshold), std::move(*actions),
                                                         std::move(agent_outputs), std::move(*watchdog),
                                                         std::move(preparation));
    agent.vm_init = std::move(vm_init);
    return agent;
}

}  // namespace oomsentry

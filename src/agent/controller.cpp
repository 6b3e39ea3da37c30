#include "agent/controller.hpp"

#include <chrono>
#include <csignal>
#include <string>

#include "actions/attach_command.hpp"
#include "actions/await_heap_dumps.hpp"
#include "actions/evidence_command.hpp"
#include "actions/flight_recording.hpp"
#include "actions/heapdump.hpp"
#include "actions/heaphistogram.hpp"
#include "actions/jvm_histogram.hpp"
#include "agent/entry.hpp"
#include "agent/kill.hpp"
#include "agent/kill_sequence.hpp"
#include "agent/startup_warnings.hpp"
#include "agent/termination_log.hpp"
#include "options/parms.hpp"
#include "actions/poolstats.hpp"
#include "actions/process_memory.hpp"
#include "agent/entry.hpp"
#include "agent/threshold.hpp"
#include "jvm/env.hpp"
#include "io/fixed_line.hpp"
#include "jvm/jvmti_error_name.hpp"
#include "io/nonblocking_output.hpp"
#include "triggers/gc_collector_kind.hpp"
#include "triggers/gc_spiral_watcher.hpp"
#include "jvm/perf_counters.hpp"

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

// Far longer than a warm-up takes; it cannot block on anything the event holds.
constexpr std::chrono::milliseconds WARM_UP_WAIT{5000};

std::unexpected<jint> reject(Output& err, const Error& error) {
    (void)err.write(to_string(error) + "\n");
    return std::unexpected(REJECTED_OPTIONS);
}

std::string_view event_suffix(jint flags) {
    bool heap = (flags & JAVA_HEAP) != 0;
    bool threads = (flags & THREADS) != 0;
    if (heap && threads) return ": the JVM was unable to allocate memory from the heap and create a thread";
    if (heap) return ": the JVM was unable to allocate memory from the heap";
    if (threads) return ": the JVM was unable to create a thread";
    return "";
}

}  // namespace

jint load_failure(Output& err, const Error& error) {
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

std::expected<std::unique_ptr<AgentController>, jint> AgentController::create(jvmtiEnv* jvmti, const char* options,
                                                                               Output& err, Output& out) {
    auto parameters = AgentParameters::parseParameters(options);
    if (!parameters) return reject(err, parameters.error());
    for (const std::string& line : startup_warnings(*parameters)) (void)err.write(line + "\n");

    // The lines that say why the JVM ended, kept for the termination log.
    std::unique_ptr<TerminationLog> termination_log;
    if (auto path = TerminationLog::path_for(parameters->termination_log)) {
        termination_log = std::make_unique<TerminationLog>(std::move(*path), standard_error_without_waiting());
        if (auto started = termination_log->start_writer(); !started) return reject(err, started.error());
    }
    Output& event_err = termination_log ? termination_log->tee(err) : err;
    Output& report_out = termination_log ? termination_log->tee(out) : out;

    auto threshold = Threshold::create(parameters->count_threshold, parameters->time_threshold, event_err);
    if (!threshold) return reject(err, threshold.error());

    ContainerSetup container = set_up_container_watch(parameters->container_memory_limit, err, "");

    // What the actions leave for the evidence command.
    std::shared_ptr<EvidenceRecord> record;
    if (parameters->evidence_command) record = std::make_shared<EvidenceRecord>();

    std::vector<std::unique_ptr<Action>> actions;
    const HeapHistogram* histogram = nullptr;
    if (parameters->print_heap_histogram) {
        env::JvmTiEnv env(jvmti);
        auto enabled = env.enable_object_tagging();
        if (!enabled) return std::unexpected(load_failure(err, enabled.error()));
        auto action = std::make_unique<HeapHistogram>(std::make_unique<env::JvmTiEnv>(env),
                                                      parameters->heap_histogram_max_entries, report_out, event_err,
                                                      jvm_class_histogram);
        histogram = action.get();
        actions.push_back(std::move(action));
    }
    // The dump and the report call Java, which needs room in the heap and,
    // the first time, classes to load.
    std::shared_ptr<Warmup> warmup;
    if (parameters->heap_dump_path || parameters->print_memory_usage || parameters->flight_recording_path) {
        warmup = std::make_shared<Warmup>();
    }
    // The histogram asks the JVM's listener where it is up, and counts the
    // heap itself where not: the event does not start it.
    if (warmup && parameters->print_heap_histogram) {
        warmup->also_prepare_at_once(
            [](const env::JniEnv&, const AttachCommand::Pause& pause) { AttachCommand::start_listener_ahead(pause); });
    }
    if (warmup && (parameters->print_heap_histogram || parameters->heap_dump_path || parameters->flight_recording_path)) {
        warmup->ask_for_listener_at_start();
    }
    if (parameters->heap_dump_path) {
        DumpSettings settings{.keep = parameters->heap_dump_keep,
                              .compression = static_cast<int>(parameters->heap_dump_compression),
                              .heap_in_use = [](const env::JniEnv& jni) -> std::optional<std::int64_t> {
                                  auto heap = heap_figures(jni);
                                  if (!heap) return std::nullopt;
                                  return heap->used;
                              },
                              .heap_just_collected = {}};
        // The histogram comes first in the event and leaves the heap just
        // collected: the dump does not collect it a second time.
        if (histogram != nullptr) settings.heap_just_collected = [histogram] { return histogram->take_collection(); };
        auto dump = HeapDump::create(std::move(*parameters->heap_dump_path), report_out, system_time, std::move(settings));
        if (!dump) return reject(err, dump.error());
        (*dump)->use_warmup(warmup);
        (*dump)->record_into(record);
        warmup->also_prepare_at_once(
            [action = dump->get()](const env::JniEnv&, const AttachCommand::Pause& pause) { action->prepare(pause); });
        actions.push_back(std::move(*dump));
    }
    if (parameters->flight_recording_path) {
        auto recording = FlightRecording::create(*parameters->flight_recording_path, parameters->heap_dump_keep,
                                                 report_out, standard_error_without_waiting());
        if (!recording) return reject(err, recording.error());
        (*recording)->record_into(record);
        warmup->also_prepare_at_once([action = recording->get()](const env::JniEnv& jni, const AttachCommand::Pause& pause) {
            action->prepare(jni, pause);
        });
        actions.push_back(std::move(*recording));
    }
    if (parameters->print_memory_usage) {
        auto report = std::make_unique<PoolStats>(report_out);
        report->use_warmup(warmup);
        report->name_heap_remedy(container.limit_found);
        actions.push_back(std::move(report));
        actions.push_back(std::make_unique<ProcessMemory>(report_out, container.watch));
    }
    actions.push_back(std::make_unique<AwaitHeapDumps>(err));
    if (parameters->evidence_command) {
        auto command = EvidenceCommand::create(*parameters->evidence_command, parameters->evidence_command_timeout,
                                               record, standard_error_without_waiting());
        if (!command) return reject(err, command.error());
        actions.push_back(std::move(*command));
    }
    KillSequence& kill_sequence = KillSequence::of_this_process();
    actions.push_back(std::make_unique<Kill>(SIGQUIT, kill_sequence));
    actions.push_back(std::make_unique<Kill>(SIGKILL, kill_sequence));

    Output& watchdog_err = termination_log ? termination_log->tee(standard_error_without_waiting())
                                           : standard_error_without_waiting();
    auto watchdog = Watchdog::start(parameters->deadline, kill_sequence, watchdog_err);
    if (!watchdog) return reject(err, watchdog.error());

    auto controller =
        std::make_unique<AgentController>(std::move(*threshold), std::move(actions), event_err, std::move(*watchdog));
    if (termination_log) {
        kill_sequence.notify(termination_log.get());
        controller->termination_log_ = std::move(termination_log);
    }
    if (warmup) controller->prepare_for_events(std::make_shared<HeapReserve>(), std::move(warmup));
    if (record) controller->keep_evidence_record(
            std::move(record), std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
                                   std::min(parameters->deadline, Watchdog::LONGEST_DEADLINE_SECONDS))));
    if (parameters->gc_time_limit > 0) {
        controller->watch_gc(GcSpiralLimits{static_cast<std::uint32_t>(parameters->gc_time_limit),
                                            static_cast<std::uint32_t>(parameters->gc_heap_limit),
                                            static_cast<std::uint32_t>(parameters->gc_window)});
    }
    if (container.watch) controller->watch_container(std::move(container.watch));
    return controller;
}

AgentController::AgentController(std::unique_ptr<Heuristic> heuristic, std::vector<std::unique_ptr<Action>> actions,
                                 Output& out, std::unique_ptr<Watchdog> watchdog)
    : heuristic_(std::move(heuristic)), actions_(std::move(actions)), out_(out), watchdog_(std::move(watchdog)) {}

AgentController::~AgentController() {
    if (termination_log_) KillSequence::of_this_process().notify(nullptr);
    watchdog_.reset();
    heuristic_.reset();
    for (auto& action : actions_) action.reset();
}

void AgentController::prepare_for_events(std::shared_ptr<HeapReserve> reserve, std::shared_ptr<Warmup> warmup) {
    reserve_ = std::move(reserve);
    warmup_ = std::move(warmup);
}

void AgentController::on_vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env) {
    if (auto hook = env::ExitHook::add(jvmti_env, env::JniEnv(jni_env))) exit_hook_ = *hook;
    // Before the agent thread takes the early part, which asks it.
    if (reserve_) reserve_->find_freed_room_with(collector_freed_room);
    if (warmup_ && !Warmup::start(warmup_, reserve_, env::JvmTiEnv(jvmti_env), env::JniEnv(jni_env))) {
        warmup_->mark_finished();
    }
    if (gc_limits_) {
        (void)start_gc_spiral_watch(*gc_limits_, trigger_sink(), env::JvmTiEnv(jvmti_env), env::JniEnv(jni_env));
    }
    if (container_watch_) {
        (void)ContainerWatch::start(container_watch_, env::JvmTiEnv(jvmti_env), env::JniEnv(jni_env), trigger_sink());
    }
}

void AgentController::run_action(Action& action, JNIEnv* jni_env, jint flags) {
    try {
        auto result = action.on_oom(jni_env, flags);
        if (result) return;
        // An action that cannot run without a new thread steps aside by
        // design: that is no failure to look into.
        if (std::holds_alternative<Error::ActionUnavailableOnThreadExhaustion>(result.error().variant())) {
            (void)out_.write_fact(Fact::skipped,
                                  std::string(action.name()) + " skipped: " + to_string(result.error()) + "\n");
            return;
        }
        (void)out_.write_fact(Fact::error, "ERROR: " + std::string(action.name()) + " action failed: " +
                                               to_string(result.error()) + "\n");
    } catch (...) {
        // Native memory can run out too (a histogram of a huge class count),
        // and then no error line can be built either: this one is built in
        // place. The actions after this one, the kills above all, must still run.
        FixedLine<160> line;
        line << "ERROR: " << action.name() << " action failed: native memory exhausted\n";
        (void)out_.write_fact(Fact::error, line.view());
    }
}

void AgentController::on_resource_exhausted(JNIEnv* jni_env, jint flags) {
    if (exit_begun()) return bound_the_exit();
    // Standard error can be a pipe that nobody drains: even the event's own
    // lines may never finish, with the global lock held.
    if (watchdog_) watchdog_->arm(Watchdog::Phase::Event);
    // A line that cannot be written is dropped: the actions, the kills above
    // all, must still run. Built in place, as native memory may be exhausted.
    FixedLine<128> line;
    line << "\nResource exhaustion event" << event_suffix(flags) << ".\n";
    (void)out_.write_fact(Fact::event, line.view());
    handle(jni_env, flags, line.view());
}

void AgentController::on_exhaustion(JNIEnv* jni_env, jint flags, std::string_view first_line) {
    if (exit_begun()) return bound_the_exit();
    if (watchdog_) watchdog_->arm(Watchdog::Phase::Event);
    FixedLine<512> line;
    line << "\n" << first_line << "\n";
    (void)out_.write_fact(Fact::event, line.view());
    handle(jni_env, flags, line.view());
}

void AgentController::bound_the_exit() {
    // The exit keeps its own status if it completes; if it hangs, the
    // watchdog ends the JVM.
    if (watchdog_) watchdog_->arm_for_exit();
}

void AgentController::keep_evidence_record(std::shared_ptr<EvidenceRecord> record, std::chrono::seconds deadline) {
    record_ = std::move(record);
    deadline_ = deadline;
}

void AgentController::note_reason(std::string_view event_line) {
    if (!record_) return;
    try {
        std::string_view reason = event_line;
        while (!reason.empty() && reason.front() == '\n') reason.remove_prefix(1);
        while (!reason.empty() && reason.back() == '\n') reason.remove_suffix(1);
        record_->reason.assign(reason);
    } catch (...) {
        // No memory for it: the command runs without the reason.
    }
    record_->deadline = std::chrono::steady_clock::now() + deadline_;
}

void AgentController::handle(JNIEnv* jni_env, jint flags, std::string_view event_line) {
    if (heuristic_->decide()) {
        if (watchdog_) watchdog_->arm(Watchdog::Phase::Actions);
        note_reason(event_line);
        // Before the first action: the histogram's collection and the dump's
        // and report's Java calls can then use the room.
        if (reserve_) reserve_->release(env::JniEnv(jni_env));
        // A warm-up under way finishes first, in that room or failing for want
        // of it, rather than sharing it with the actions' own lookups.
        if (warmup_) (void)warmup_->wait_until_idle(WARM_UP_WAIT);
        for (auto& action : actions_) run_action(*action, jni_env, flags);
    } else if ((flags & OOM_ERROR) != 0) {
        (void)out_.write("\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n");
    }
    if (watchdog_) watchdog_->disarm();
}

}  // namespace oomsentry

import java.util.ArrayList;
import java.util.List;

/**
 * The commonest shape of a service that runs out of heap: a pool of workers, each of which catches
 * OutOfMemoryError, notes it and takes its next task, so the heap stays full while the agent works.
 * Properties: pool.workers (4), pool.objects ("arrays" of 64 KiB, or "small" records), pool.wait.ms
 * (0: the heap fills in the first second; more: a service that has been up a while), pool.await.recording
 * (true: the workers start once a flight recording runs, the one the agent starts at start-up, and its
 * old-object sampler has taken a sample of the list's arrays: the sampler starts some time after the
 * recording).
 */
public class OomCatchingPool {
    record Small(long id, long[] stamps) {}

    static final List<Object> KEPT = new ArrayList<>();
    static volatile long caught;

    static void awaitOldObjectSamples() throws InterruptedException {
        try {
            jdk.jfr.Recording running = null;
            while (running == null) {
                running = jdk.jfr.FlightRecorder.getFlightRecorder().getRecordings().stream()
                        .filter(r -> r.getState() == jdk.jfr.RecordingState.RUNNING).findFirst().orElse(null);
                Thread.sleep(10);
            }
            java.nio.file.Path probe = java.nio.file.Files.createTempFile("pool-probe", ".jfr");
            try {
                while (true) {
                    for (int i = 0; i < 16; i++) KEPT.add(new byte[64 * 1024]);
                    running.dump(probe);
                    boolean sampled = jdk.jfr.consumer.RecordingFile.readAllEvents(probe).stream()
                            .anyMatch(e -> e.getEventType().getName().equals("jdk.OldObjectSample"));
                    if (sampled) return;
                    Thread.sleep(10);
                }
            } finally {
                java.nio.file.Files.deleteIfExists(probe);
            }
        } catch (java.io.IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    public static void main(String[] args) throws InterruptedException {
        int workers = Integer.getInteger("pool.workers", 4);
        boolean arrays = System.getProperty("pool.objects", "arrays").equals("arrays");
        Thread.sleep(Long.getLong("pool.wait.ms", 0));
        if (Boolean.getBoolean("pool.await.recording")) awaitOldObjectSamples();
        System.out.println("serving");
        List<Thread> pool = new ArrayList<>();
        for (int w = 0; w < workers; w++) {
            Thread worker = new Thread(() -> {
                long id = 0;
                while (true) {
                    try {
                        Object task = arrays ? new byte[64 * 1024] : new Small(id++, new long[2]);
                        synchronized (KEPT) {
                            KEPT.add(task);
                        }
                    } catch (OutOfMemoryError e) {
                        // Logged and on to the next task, as a pool's worker does.
                        caught++;
                    }
                }
            }, "worker-" + w);
            worker.start();
            pool.add(worker);
        }
        for (Thread worker : pool) worker.join();
    }
}

import java.io.File;
import java.lang.ref.Reference;
import java.nio.file.Path;

// Fills the heap with N small live objects, then either
//
//   time PAIRS OUT: times PAIRS rounds of jcmd, jvm, count, count, jvm, jcmd
//     on that heap, one line per run: "jcmd_ns X" for the whole
//     `jcmd PID GC.class_histogram` process (its output goes to OUT),
//     "jvmhist_ns X" for the agent's histogram action by the JVM's own class
//     histogram, and "histogram_ns X" with "collect_ns X" and "iterate_ns X"
//     for the action by the agent's own count, both run through the
//     benchmark agent;
//   dump PAIRS DIR THREADS: N bytes of live heap instead (small objects, each
//     with a byte array), then PAIRS rounds of jcmd, agent, agent, jcmd for a
//     plain dump and then for a gzip dump (level 1) into DIR, each file
//     removed after it: "jcmd_dump_ns X" for the whole
//     `jcmd PID GC.heap_dump [-gz=1] [-parallel=THREADS] FILE` process
//     (THREADS 0: no thread count), "agent_dump_ns X" for the agent's dump
//     action, "_gz" after "dump" for the compressed ones;
//   fill: goes on holding small objects until the heap runs out, for the
//     agent loaded with its own options to act on (N only serves to size the
//     heap from outside: -Xmx of about N times 20 bytes).
//
//   full: holds nodes (as for dump) until the heap runs out, catches the
//     error, prints "full" and waits to be ended, holding what it held but
//     its last 64 chunks (about 30 MB): the
//     JVM's own dump on OutOfMemoryError, or the agent, acts on it, and a
//     user's jcmd can be timed on that heap.
//
//   java -agentpath:libhistogram_agent.so HeapBuilder N time PAIRS OUT
//   java -Xmx... -agentpath:liboomsentry.so=... HeapBuilder N fill
public final class HeapBuilder {
    static final class Tiny {
        final int value;

        Tiny(int value) {
            this.value = value;
        }
    }

    // Provided by the benchmark agent: the action's duration and those of its
    // collection and heap pass, in nanoseconds; or a negative JVM TI error
    // code first.
    static native long[] histogram();

    // Provided by the benchmark agent: the whole action by the JVM's own class
    // histogram, and the agent's heap dump action, in nanoseconds; or -1.
    static native long jvmHistogram();

    static native long dump(String path, int compression);

    static final Object[][] HELD = new Object[1 << 16][];

    static void report(String what, long nanos) {
        System.out.println(what + "_ns " + nanos);
        System.out.flush();
    }

    static void histogramRun() {
        long[] nanos = histogram();
        if (nanos[0] < 0) {
            System.err.println("histogram failed: " + -nanos[0]);
            System.exit(1);
        }
        report("histogram", nanos[0]);
        report("collect", nanos[1]);
        report("iterate", nanos[2]);
    }

    static void jcmdRun(File out) throws Exception {
        String jcmd = Path.of(System.getProperty("java.home"), "bin", "jcmd").toString();
        long start = System.nanoTime();
        Process process = new ProcessBuilder(jcmd, Long.toString(ProcessHandle.current().pid()), "GC.class_histogram")
                .redirectErrorStream(true)
                .redirectOutput(out)
                .start();
        int status = process.waitFor();
        long end = System.nanoTime();
        if (status != 0) {
            System.err.println("jcmd failed with status " + status + ", see " + out);
            System.exit(1);
        }
        report("jcmd", end - start);
    }

    static void jvmHistogramRun() {
        long nanos = jvmHistogram();
        if (nanos < 0) {
            System.err.println("the JVM's histogram failed");
            System.exit(1);
        }
        report("jvmhist", nanos);
    }

    static void check(Process process, String what) throws Exception {
        if (process.waitFor() != 0) {
            System.err.println(what + " failed with status " + process.exitValue());
            System.exit(1);
        }
    }

    static void jcmdDumpRun(File file, int compression, int threads) throws Exception {
        String jcmd = Path.of(System.getProperty("java.home"), "bin", "jcmd").toString();
        java.util.List<String> command = new java.util.ArrayList<>(
                java.util.List.of(jcmd, Long.toString(ProcessHandle.current().pid()), "GC.heap_dump"));
        if (compression != 0) command.add("-gz=" + compression);
        if (threads != 0) command.add("-parallel=" + threads);
        command.add(file.getPath());
        long start = System.nanoTime();
        Process process = new ProcessBuilder(command).redirectErrorStream(true)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        check(process, "jcmd GC.heap_dump");
        long end = System.nanoTime();
        if (!file.delete()) {
            System.err.println("jcmd wrote no " + file);
            System.exit(1);
        }
        report(compression == 0 ? "jcmd_dump" : "jcmd_dump_gz", end - start);
    }

    static void agentDumpRun(File file, int compression) {
        long nanos = dump(file.getPath(), compression);
        if (nanos < 0 || !file.delete()) {
            System.err.println("the agent's dump to " + file + " failed");
            System.exit(1);
        }
        report(compression == 0 ? "agent_dump" : "agent_dump_gz", nanos);
    }

    static final class Node {
        final byte[] payload;

        Node(int size) {
            payload = new byte[size];
        }
    }

    // Nodes of about 112 bytes with their arrays, in arrays of 4096.
    static Object[][] liveBytes(long bytes) {
        int chunks = (int) (bytes / (112L * 4096)) + 1;
        Object[][] held = new Object[chunks][];
        for (int c = 0; c < chunks; c++) {
            Object[] chunk = new Object[4096];
            for (int i = 0; i < chunk.length; i++) chunk[i] = new Node(64);
            held[c] = chunk;
        }
        return held;
    }

    static void dumps(String[] args) throws Exception {
        Object[][] held = liveBytes(Long.parseLong(args[0]));
        int pairs = Integer.parseInt(args[2]);
        File dir = new File(args[3]);
        int threads = Integer.parseInt(args[4]);
        for (int compression : new int[] {0, 1}) {
            String suffix = compression == 0 ? ".hprof" : ".hprof.gz";
            agentDumpRun(new File(dir, "warm-up" + suffix), compression);
            for (int i = 0; i < pairs; i++) {
                jcmdDumpRun(new File(dir, "jcmd" + suffix), compression, threads);
                agentDumpRun(new File(dir, "agent" + suffix), compression);
                agentDumpRun(new File(dir, "agent" + suffix), compression);
                jcmdDumpRun(new File(dir, "jcmd" + suffix), compression, threads);
            }
        }
        Reference.reachabilityFence(held);
    }

    static void full() throws InterruptedException {
        java.util.ArrayList<Object[]> held = new java.util.ArrayList<>();
        try {
            while (true) {
                Object[] chunk = new Object[4096];
                held.add(chunk);
                for (int i = 0; i < chunk.length; i++) chunk[i] = new Node(64);
            }
        } catch (OutOfMemoryError e) {
            // Room for the line and for jcmd's attach: the last 64 chunks go.
            for (int k = 0; k < 64 && !held.isEmpty(); k++) held.remove(held.size() - 1);
            System.out.println("full");
            System.out.flush();
        }
        Thread.sleep(Long.MAX_VALUE);
        Reference.reachabilityFence(held);
    }

    // Tiny objects in arrays of 4096: about 20 bytes a live object.
    static void fill() {
        for (int c = 0; ; c++) {
            Object[] chunk = new Object[4096];
            HELD[c] = chunk;
            for (int i = 0; i < chunk.length; i++) chunk[i] = new Tiny(i);
        }
    }

    public static void main(String[] args) throws Exception {
        if (args[1].equals("fill")) {
            fill();
            return;
        }
        if (args[1].equals("dump")) {
            dumps(args);
            return;
        }
        if (args[1].equals("full")) {
            full();
            return;
        }
        int n = Integer.parseInt(args[0]);
        Object[] heap = new Object[n];
        for (int i = 0; i < n; i++) heap[i] = new Tiny(i);

        int pairs = Integer.parseInt(args[2]);
        File out = new File(args[3]);
        histogramRun();  // warm-up: the agent's code and the JVM's heap pass
        jvmHistogramRun();
        for (int i = 0; i < pairs; i++) {
            jcmdRun(out);
            jvmHistogramRun();
            histogramRun();
            histogramRun();
            jvmHistogramRun();
            jcmdRun(out);
        }
        Reference.reachabilityFence(heap);
    }
}

import java.io.File;
import java.lang.ref.Reference;
import java.nio.file.Path;

// Fills the heap with N small live objects, then either
//
//   time PAIRS OUT: times PAIRS rounds of jcmd, histogram, histogram, jcmd on
//     that heap, one line per run: "jcmd_ns X" for the whole
//     `jcmd PID GC.class_histogram` process (its output goes to OUT), and
//     "histogram_ns X" with "collect_ns X" and "iterate_ns X" for the agent's
//     histogram action run through the benchmark agent;
//   fill: goes on holding small objects until the heap runs out, for the
//     agent loaded with its own options to act on (N only serves to size the
//     heap from outside: -Xmx of about N times 20 bytes).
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
        int n = Integer.parseInt(args[0]);
        Object[] heap = new Object[n];
        for (int i = 0; i < n; i++) heap[i] = new Tiny(i);

        int pairs = Integer.parseInt(args[2]);
        File out = new File(args[3]);
        histogramRun();  // warm-up: the agent's code and the JVM's heap pass
        for (int i = 0; i < pairs; i++) {
            jcmdRun(out);
            histogramRun();
            histogramRun();
            jcmdRun(out);
        }
        Reference.reachabilityFence(heap);
    }
}

import java.lang.ref.Reference;
import java.nio.file.Files;
import java.nio.file.Path;

// Fills the heap with N small live objects and says "ready" with its pid, so
// that the heap can be inspected from outside while untouched; once the file
// GO exists, it walks the heap through the benchmark agents: a warm-up walk,
// then PAIRS rounds of bare, histogram, histogram, bare (each walk on a heap
// without marks), one timing line per walk.
//
//   java -agentpath:libbare_walk_agent.so -agentpath:libhistogram_agent.so HeapBuilder N PAIRS GO
public final class HeapBuilder {
    static final class Tiny {
        final int value;

        Tiny(int value) {
            this.value = value;
        }
    }

    // Provided by the benchmark agents: the duration in nanoseconds, or a
    // negative JVM TI error code.
    static native long bareWalk();

    static native long histogram();

    static void report(String what, long nanos) {
        if (nanos < 0) {
            System.err.println(what + " failed: " + -nanos);
            System.exit(1);
        }
        System.out.println(what + "_ns " + nanos);
        System.out.flush();
    }

    public static void main(String[] args) throws Exception {
        int n = Integer.parseInt(args[0]);
        int pairs = Integer.parseInt(args[1]);
        Path go = Path.of(args[2]);
        Object[] heap = new Object[n];
        for (int i = 0; i < n; i++) heap[i] = new Tiny(i);
        System.gc();
        System.out.println("ready " + ProcessHandle.current().pid());
        System.out.flush();
        while (!Files.exists(go)) Thread.sleep(10);

        report("warmup", bareWalk());
        for (int i = 0; i < pairs; i++) {
            report("bare", bareWalk());
            report("histogram", histogram());
            report("histogram", histogram());
            report("bare", bareWalk());
        }
        Reference.reachabilityFence(heap);
    }
}

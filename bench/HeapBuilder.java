import java.lang.ref.Reference;

// Fills the heap with N small live objects, then either times one heap walk
// through the loaded benchmark agent ("walk") or waits to be inspected from
// outside ("wait") until it is killed.
public final class HeapBuilder {
    static final class Tiny {
        final int value;

        Tiny(int value) {
            this.value = value;
        }
    }

    // Provided by the benchmark agent given with -agentpath: the walk's
    // duration in nanoseconds, or a negative JVM TI error code.
    static native long walk();

    public static void main(String[] args) throws Exception {
        int n = Integer.parseInt(args[0]);
        String mode = args[1];
        Object[] heap = new Object[n];
        for (int i = 0; i < n; i++) heap[i] = new Tiny(i);
        System.gc();

        if (mode.equals("walk")) {
            long nanos = walk();
            if (nanos < 0) {
                System.err.println("walk failed: " + -nanos);
                System.exit(1);
            }
            System.out.println("walk_ns " + nanos);
        } else {
            System.out.println("ready " + ProcessHandle.current().pid());
            System.out.flush();
            Thread.sleep(Long.MAX_VALUE);
        }
        Reference.reachabilityFence(heap);
    }
}

import java.lang.ref.Reference;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Supplier;

/**
 * Holds a heap of known objects, then, on a quiet heap, has the test agent
 * print the histogram both ways, in rounds: "jvm before" and "jvm after"
 * (the JVM's own class histogram) around "agent" (the agent's own count),
 * each table after its name's line.
 */
public class HistogramPaths {
    static native boolean startListener();

    static native boolean jvmHistogram();

    static native boolean agentHistogram();

    // The first collection leaves the JVM's cleaner thread work that changes
    // the heap after it: the test takes the first round whose two tables of
    // the JVM agree.
    static final int ROUNDS = 4;

    static final class Held {
        final long value;

        Held(long value) {
            this.value = value;
        }
    }

    public static void main(String[] args) {
        List<Object> held = new ArrayList<>();
        for (int i = 0; i < 30_000; i++) held.add(new Held(i));
        for (int i = 0; i < 1_000; i++) held.add(new int[i % 7][2]);
        Supplier<Object> lambda = () -> new Held(1);
        held.add(lambda);
        held.add(new Held[3]);
        // The classes the run itself uses are loaded and the listener up
        // before either table.
        if (!startListener()) {
            System.out.println("no listener");
            System.exit(1);
        }
        // No string concatenation: its first use loads classes.
        System.out.println("ready");
        String[] ways = {"jvm before", "agent", "jvm after"};
        for (int round = 0; round < ROUNDS; round++) {
            for (String way : ways) {
                System.out.println(way);
                System.out.flush();
                boolean printed = way.equals("agent") ? agentHistogram() : jvmHistogram();
                System.out.println(printed ? "end printed" : "end failed");
                System.out.flush();
            }
        }
        Reference.reachabilityFence(held);
    }
}

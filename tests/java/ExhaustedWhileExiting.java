import java.util.ArrayList;
import java.util.List;

// Runs out of heap in a shutdown hook, after main asked the JVM to exit with
// status 3: the JVM is on its way out with a status of its own.
public class ExhaustedWhileExiting {
    public static void main(String[] args) {
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            List<long[]> kept = new ArrayList<>();
            try {
                while (true) kept.add(new long[1 << 14]);
            } catch (OutOfMemoryError e) {
                int held = kept.size();
                kept = null;
                System.out.println("the hook ran out of heap after " + held + " arrays");
            }
        }, "filling hook"));
        System.out.println("exiting");
        System.exit(3);
    }
}

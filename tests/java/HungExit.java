import java.util.ArrayList;
import java.util.List;

// A graceful shutdown that never ends: the hook waits for the request loop to
// drain, and the loop, draining, runs out of heap again and again, catching
// each OutOfMemoryError as a service's loop does.
public class HungExit {
    static volatile boolean draining;
    static volatile long caught;

    public static void main(String[] args) {
        Thread loop = new Thread(() -> {
            List<long[]> kept = new ArrayList<>();
            while (!draining) Thread.onSpinWait();
            while (true) {
                try {
                    kept.add(new long[1 << 14]);
                } catch (OutOfMemoryError e) {
                    caught++;
                }
            }
        }, "request loop");
        loop.setDaemon(true);
        loop.start();
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            draining = true;
            try {
                loop.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "graceful shutdown"));
        System.out.println("exiting");
        System.exit(0);
    }
}

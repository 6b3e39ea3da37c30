import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * Starts 64 threads at once that each fill the heap with small arrays of their
 * own until it is exhausted: the first to run out has the JVM dump the heap
 * (with -XX:+HeapDumpOnOutOfMemoryError) while the others run out too.
 */
public class ParallelSmallObjectsOom {
    static final int THREADS = 64;

    public static void main(String[] args) throws InterruptedException {
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < THREADS; i++) {
            Thread t = new Thread(() -> {
                List<long[]> mine = new ArrayList<>();
                try {
                    start.await();
                } catch (InterruptedException e) {
                    return;
                }
                while (true) {
                    mine.add(new long[16]);
                }
            });
            t.start();
            threads.add(t);
        }
        System.out.println("allocating");
        start.countDown();
        for (Thread t : threads) {
            t.join();
        }
    }
}

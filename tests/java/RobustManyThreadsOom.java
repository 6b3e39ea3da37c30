import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BrokenBarrierException;
import java.util.concurrent.CyclicBarrier;

/**
 * Lines 64 threads up at a barrier, then all of them allocate until the heap is exhausted. The
 * property robust.wait.ms delays the start (default 0).
 */
public class RobustManyThreadsOom {
    static final int THREADS = 64;
    static final List<byte[]> HELD = new ArrayList<>();

    public static void main(String[] args) throws InterruptedException {
        Thread.sleep(Long.getLong("robust.wait.ms", 0));
        CyclicBarrier start = new CyclicBarrier(THREADS, () -> System.out.println("allocating"));
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < THREADS; i++) {
            Thread t = new Thread(() -> {
                try {
                    start.await();
                } catch (InterruptedException | BrokenBarrierException e) {
                    return;
                }
                while (true) {
                    byte[] chunk = new byte[1 << 20];
                    synchronized (HELD) {
                        HELD.add(chunk);
                    }
                }
            });
            t.start();
            threads.add(t);
        }
        for (Thread t : threads) {
            t.join();
        }
    }
}

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryUsage;
import java.util.ArrayList;
import java.util.List;

// A service-shaped load: two workers serve requests at an offered rate, each
// request makes about 50 KB of garbage and keeps about 2 KB in a cache. With
// evict=1 the cache stops growing at cache= (a share of the maximum heap), a
// plateau; with evict=0 it never lets go and grows until the heap is full.
// Arguments, key=value: cache (0.93), evict (1), rate (2000 requests/s, 0 for
// no limit), kept (2048 bytes a request), seconds (300, then a clean exit), prefill (1: fill the cache
// before serving; the moments the cache is full and prefilled go to standard
// error, beside the agent's lines), report (0: 1 prints each second what was served, the share
// of time the collectors' beans report and the old space after collections), wait (1: 0 fills
// the cache at once, before the agent's start-up work, as a service that loads its data at start-up).
public class GcSpiralService {
    static final int GARBAGE_BYTES = 50 * 1024;
    static int keptBytes = 2 * 1024;
    static final int WORKERS = 2;
    static final long START_AFTER_MS = 1500;

    static double cacheShare = 0.93;
    static boolean evict = true;
    static long rate = 2000;
    static long seconds = 300;
    static boolean prefill = true;
    static boolean report = false;
    static boolean wait = true;

    static Object[] ring;
    static int next;
    static final List<byte[]> growing = new ArrayList<>();
    static volatile long served;
    static volatile int sink;

    static synchronized void keep(byte[] entry) {
        if (evict) {
            ring[next] = entry;
            next = (next + 1) % ring.length;
            if (next == 0 && !plateau) {
                plateau = true;
                System.err.println("plateau at " + ManagementFactory.getRuntimeMXBean().getUptime() + " ms");
            }
        } else {
            growing.add(entry);
        }
    }
    static volatile boolean plateau;

    static void serve() {
        int sum = 0;
        for (int i = 0; i < GARBAGE_BYTES / 1024; i++) {
            byte[] garbage = new byte[1024 - 16];
            garbage[i % garbage.length] = (byte) i;
            sum += garbage[0];
        }
        sink += sum;
        keep(new byte[keptBytes - 16]);
        served++;
    }

    public static void main(String[] args) throws Exception {
        for (String arg : args) {
            String[] kv = arg.split("=", 2);
            switch (kv[0]) {
                case "cache" -> cacheShare = Double.parseDouble(kv[1]);
                case "evict" -> evict = !kv[1].equals("0");
                case "rate" -> rate = Long.parseLong(kv[1]);
                case "seconds" -> seconds = Long.parseLong(kv[1]);
                case "prefill" -> prefill = !kv[1].equals("0");
                case "report" -> report = !kv[1].equals("0");
                case "kept" -> keptBytes = Integer.parseInt(kv[1]);
                case "wait" -> wait = !kv[1].equals("0");
                default -> throw new IllegalArgumentException(arg);
            }
        }
        long entries = (long) (Runtime.getRuntime().maxMemory() * cacheShare / keptBytes);
        if (evict) ring = new Object[(int) entries];
        // After the agent's start-up work (its heap reserve comes half a second
        // after VMInit, and only while the heap is less than half full), so
        // that every run has the same heap to fill.
        if (wait) Thread.sleep(Math.max(0, START_AFTER_MS - ManagementFactory.getRuntimeMXBean().getUptime()));
        if (prefill) {
            for (long i = 0; i < (evict ? entries : entries * 9 / 10); i++) keep(new byte[keptBytes - 16]);
            System.err.println("prefilled at " + ManagementFactory.getRuntimeMXBean().getUptime() + " ms");
        }
        System.out.println("serving");
        long start = System.nanoTime();
        for (int w = 0; w < WORKERS; w++) {
            Thread worker = new Thread(() -> {
                long done = 0;
                while (true) {
                    if (rate > 0) {
                        long due = start + done * 1_000_000_000L * WORKERS / rate;
                        long wait = due - System.nanoTime();
                        if (wait > 0) {
                            try {
                                Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
                            } catch (InterruptedException e) {
                                return;
                            }
                        }
                    }
                    serve();
                    done++;
                }
            }, "worker-" + w);
            worker.setDaemon(true);
            worker.start();
        }
        long previousServed = 0;
        long previousGc = gcTime();
        for (long s = 1; s <= seconds; s++) {
            Thread.sleep(Math.max(0, start + s * 1_000_000_000L - System.nanoTime()) / 1_000_000);
            if (report) {
                long now = served;
                long gc = gcTime();
                System.out.printf("t=%d served=%d gc=%d%% old-after-gc=%.1f%%%n", s, now - previousServed,
                                  (gc - previousGc) / 10, oldAfterGc());
                previousServed = now;
                previousGc = gc;
            }
        }
        System.out.println("done, served " + served);
        System.exit(0);
    }

    // Cycles for the concurrent collectors; their pauses lie within them.
    static long gcTime() {
        long total = 0;
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            if (!bean.getName().endsWith("Pauses")) total += bean.getCollectionTime();
        }
        return total;
    }

    static double oldAfterGc() {
        double share = 0;
        for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
            String name = pool.getName();
            boolean old = name.contains("Old") || name.contains("Tenured") || name.equals("ZHeap")
                    || name.equals("Shenandoah");
            if (!old) continue;
            MemoryUsage after = pool.getCollectionUsage();
            if (after == null || after.getMax() <= 0) continue;
            share = Math.max(share, 100.0 * after.getUsed() / after.getMax());
        }
        return share;
    }
}

import java.io.File;

/**
 * Looks up dentries.count names that do not exist in dentries.dir, on dentries.threads threads, as a
 * service probing a cache does: each miss leaves a negative dentry, kernel memory that the cgroup is
 * charged for and that reclaim frees. Prints how many it looked up and exits 0.
 */
public class DentryFiller {
    public static void main(String[] args) throws Exception {
        String dir = System.getProperty("dentries.dir");
        long count = Long.getLong("dentries.count", 1_000_000);
        int threads = Integer.getInteger("dentries.threads", 2);
        Thread[] workers = new Thread[threads];
        long[] found = new long[threads];
        for (int t = 0; t < threads; t++) {
            final int id = t;
            workers[t] = new Thread(() -> {
                for (long i = id; i < count; i += threads) {
                    if (new File(dir, "missing-" + i).exists()) found[id]++;
                }
            });
            workers[t].start();
        }
        for (Thread worker : workers) worker.join();
        long existing = 0;
        for (long f : found) existing += f;
        System.out.println("looked up " + count + " names, " + existing + " found");
    }
}

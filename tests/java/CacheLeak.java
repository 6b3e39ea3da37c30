import java.util.HashMap;
import java.util.Map;

/**
 * The commonest leak: a cache that is never evicted, of small records keyed by
 * id. Every allocation is small, so when one fails the heap is full to the brim.
 * Like a service, it has been up a while before it starts to leak: three seconds,
 * by which time the agent has finished its warm-up; with -Dcache.leak.now=true
 * it leaks from its first line, as a service whose cache, warmed at start, no
 * longer fits the heap.
 */
public class CacheLeak {
    record Entry(String name, long[] stamps) {}

    static final Map<Long, Entry> CACHE = new HashMap<>();

    public static void main(String[] args) throws InterruptedException {
        if (!Boolean.getBoolean("cache.leak.now")) Thread.sleep(3000);
        System.out.println("caching");
        for (long id = 0; ; id++) {
            CACHE.put(id, new Entry("entry-" + id, new long[2]));
        }
    }
}

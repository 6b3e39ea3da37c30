import java.util.HashMap;
import java.util.Map;

/**
 * The commonest leak: a cache that is never evicted, of small records keyed by
 * id. Every allocation is small, so when one fails the heap is full to the brim.
 * Like a service, it has been up a while before it starts to leak: three seconds,
 * by which time the agent has finished its warm-up.
 */
public class CacheLeak {
    record Entry(String name, long[] stamps) {}

    static final Map<Long, Entry> CACHE = new HashMap<>();

    public static void main(String[] args) throws InterruptedException {
        Thread.sleep(3000);
        System.out.println("caching");
        for (long id = 0; ; id++) {
            CACHE.put(id, new Entry("entry-" + id, new long[2]));
        }
    }
}

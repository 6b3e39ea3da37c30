import java.util.ArrayList;
import java.util.List;

/**
 * Allocates and holds 1 MiB arrays until the heap is exhausted, after
 * heap.exhaustion.start.ms milliseconds (none by default).
 */
public class HeapExhaustion {
    static final List<byte[]> HELD = new ArrayList<>();

    public static void main(String[] args) throws InterruptedException {
        Thread.sleep(Long.getLong("heap.exhaustion.start.ms", 0));
        System.out.println("allocating");
        while (true) {
            HELD.add(new byte[1 << 20]);
        }
    }
}

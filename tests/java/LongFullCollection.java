import java.util.ArrayList;
import java.util.List;

// A healthy JVM with a large heap that runs one long full collection: a live
// set of many small objects, half of them let go, then System.gc(), then a
// quiet wait until it exits by itself. Argument: the live megabytes (1000).
public class LongFullCollection {
    static final class Node {
        Node next;
        long value;
        byte[] payload = new byte[48];
    }

    public static void main(String[] args) throws Exception {
        long megabytes = args.length > 0 ? Long.parseLong(args[0]) : 1000;
        long count = megabytes * 1024 * 1024 / 96;
        List<Node> keep = new ArrayList<>();
        Node head = null;
        for (long i = 0; i < count; i++) {
            Node n = new Node();
            n.value = i;
            if (i % 2 == 0) {
                n.next = head;
                head = n;
            } else {
                keep.add(n);
            }
        }
        keep = null;
        long start = System.nanoTime();
        System.gc();
        System.err.println("full collection took " + (System.nanoTime() - start) / 1_000_000 + " ms");
        Thread.sleep(12_000);
        System.err.println("done " + (head != null ? head.value : -1));
    }
}

import java.util.HashMap;
import java.util.Map;

/**
 * Grows a map of small entries without end; with the Parallel collector and a
 * small heap the JVM gives up with "GC overhead limit exceeded" before the
 * heap is quite full.
 */
public class RobustGcOverhead {
    static final Map<Integer, String> HELD = new HashMap<>();

    public static void main(String[] args) {
        System.out.println("allocating");
        for (int i = 0; ; i++) {
            HELD.put(i, Integer.toString(i));
        }
    }
}

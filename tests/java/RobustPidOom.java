import java.util.ArrayList;
import java.util.List;

/** Prints its process id, then allocates and holds 1 MiB arrays until the heap is exhausted. */
public class RobustPidOom {
    static final List<byte[]> HELD = new ArrayList<>();

    public static void main(String[] args) {
        System.out.println("pid " + ProcessHandle.current().pid());
        while (true) {
            HELD.add(new byte[1 << 20]);
        }
    }
}

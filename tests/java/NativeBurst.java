import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * One burst of direct buffers that then holds: fills at burst.fill.mib.per.s (MiB buffers) while
 * the cgroup's usage, read from burst.usage.file, is below burst.from bytes, rests 4 s, allocates
 * burst.mib buffers of a MiB within burst.ms, prints "burst done", holds them for hold.ms and
 * exits 0.
 */
public class NativeBurst {
    private static final int MIB = 1 << 20;
    private static final List<ByteBuffer> KEPT = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        Path usageFile = Path.of(System.getProperty("burst.usage.file"));
        long from = Long.getLong("burst.from", 0);
        double fill = Double.parseDouble(System.getProperty("burst.fill.mib.per.s", "20"));
        int burst = Integer.getInteger("burst.mib", 100);
        long burstMs = Long.getLong("burst.ms", 500);
        long holdMs = Long.getLong("hold.ms", 30000);
        while (Long.parseLong(Files.readString(usageFile).trim()) < from) {
            allocate();
            Thread.sleep((long) (1000 / fill));
        }
        Thread.sleep(4000);
        long start = System.nanoTime();
        for (int i = 0; i < burst; i++) {
            allocate();
            long due = start + (i + 1) * burstMs * 1_000_000L / burst;
            long wait = (due - System.nanoTime()) / 1_000_000L;
            if (wait > 0) Thread.sleep(wait);
        }
        System.out.println("burst done after " + (System.nanoTime() - start) / 1_000_000L + " ms");
        Thread.sleep(holdMs);
        System.out.println("held " + KEPT.size() + " MiB");
    }

    private static void allocate() {
        ByteBuffer buffer = ByteBuffer.allocateDirect(MIB);
        for (int i = 0; i < MIB; i += 4096) buffer.put(i, (byte) 1);
        KEPT.add(buffer);
    }
}

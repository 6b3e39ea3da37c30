import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.Random;

/**
 * A native footprint that holds near its cgroup's limit and moves about there, as a busy
 * service's does. The cgroup's memory outside the page cache (its usage, footprint.usage.file,
 * less the file pages of its stat, footprint.stat.file) climbs in MiB blocks of Unsafe memory,
 * slowing down as a service settling does (the limit, footprint.limit bytes, stays 30 s away at
 * the climb's rate), to footprint.low.percent of the limit; then every 100 ms blocks are freed or
 * allocated to a random level up to footprint.high.percent, for footprint.ms. Prints the highest
 * share seen and exits 0. The blocks must go back to the kernel when freed: run it with
 * MALLOC_MMAP_THRESHOLD_ at or below a MiB.
 */
public class NativeFootprint {
    private static final long MIB = 1 << 20;
    private static Object unsafe;
    private static Method allocate;
    private static Method set;
    private static Method free;
    private static Path usageFile;
    private static Path statFile;

    public static void main(String[] args) throws Exception {
        usageFile = Path.of(System.getProperty("footprint.usage.file"));
        statFile = Path.of(System.getProperty("footprint.stat.file"));
        long limit = Long.getLong("footprint.limit");
        long low = limit * Integer.getInteger("footprint.low.percent", 93) / 100;
        long high = limit * Integer.getInteger("footprint.high.percent", 97) / 100;
        long durationMs = Long.getLong("footprint.ms", 20000);
        Class<?> unsafeClass = Class.forName("sun.misc.Unsafe");
        Field theUnsafe = unsafeClass.getDeclaredField("theUnsafe");
        theUnsafe.setAccessible(true);
        unsafe = theUnsafe.get(null);
        allocate = unsafeClass.getMethod("allocateMemory", long.class);
        set = unsafeClass.getMethod("setMemory", long.class, long.class, byte.class);
        free = unsafeClass.getMethod("freeMemory", long.class);

        ArrayDeque<Long> blocks = new ArrayDeque<>();
        double credit = 0;
        for (long held = held(); held < low; held = held()) {
            credit += (double) (limit - held) / MIB / 300;
            for (; credit >= 1; credit--) blocks.push(block());
            Thread.sleep(100);
        }
        int base = blocks.size();
        int band = (int) ((high - low) / MIB);
        Random random = new Random(42);
        long end = System.nanoTime() + durationMs * 1_000_000L;
        long highest = 0;
        while (System.nanoTime() < end) {
            int target = base + random.nextInt(band + 1);
            while (blocks.size() < target) blocks.push(block());
            while (blocks.size() > target) free.invoke(unsafe, blocks.pop());
            highest = Math.max(highest, held());
            Thread.sleep(100);
        }
        System.out.println("held, at most " + highest * 100 / limit + "% of the limit outside the page cache");
    }

    private static long block() throws Exception {
        long address = (Long) allocate.invoke(unsafe, MIB);
        set.invoke(unsafe, address, MIB, (byte) 1);
        return address;
    }

    private static long held() throws Exception {
        long usage = Long.parseLong(Files.readString(usageFile).trim());
        long file = 0;
        for (String line : Files.readAllLines(statFile)) {
            String[] kv = line.split(" ");
            if (kv[0].equals("total_inactive_file") || kv[0].equals("total_active_file")) file += Long.parseLong(kv[1]);
        }
        return usage - file;
    }
}

import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * Grows the process's memory outside the Java heap, step by step, until something ends it:
 * growth.kind "direct" (a direct ByteBuffer of a MiB a step), "unsafe" (Unsafe.allocateMemory,
 * a MiB a step), "threads" (a thread a step that touches about a MiB of its stack and waits) or
 * "idle-threads" (a thread a step, default stack, waiting), or "heap" (a MiB array in the Java heap a
 * step, kept: a leak in a heap whose maximum lies above the container's limit). Fast (growth.fast.steps.per.s) while
 * the cgroup's usage, read from the file in growth.usage.file, is below growth.fast.until bytes,
 * then at growth.steps.per.s: the tests get to the interesting part quickly and then grow at the
 * rate under test.
 */
public class NativeGrowth {
    private static final int MIB = 1 << 20;
    private static final List<Object> KEPT = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        String kind = System.getProperty("growth.kind", "direct");
        double slow = Double.parseDouble(System.getProperty("growth.steps.per.s", "4"));
        double fast = Double.parseDouble(System.getProperty("growth.fast.steps.per.s", "40"));
        String usageFile = System.getProperty("growth.usage.file");
        long fastUntil = Long.getLong("growth.fast.until", 0);
        Object unsafe = null;
        java.lang.reflect.Method allocate = null;
        java.lang.reflect.Method set = null;
        if (kind.equals("unsafe")) {
            Class<?> unsafeClass = Class.forName("sun.misc.Unsafe");
            Field theUnsafe = unsafeClass.getDeclaredField("theUnsafe");
            theUnsafe.setAccessible(true);
            unsafe = theUnsafe.get(null);
            allocate = unsafeClass.getMethod("allocateMemory", long.class);
            set = unsafeClass.getMethod("setMemory", long.class, long.class, byte.class);
        }
        while (true) {
            switch (kind) {
                case "direct": {
                    ByteBuffer buffer = ByteBuffer.allocateDirect(MIB);
                    for (int i = 0; i < MIB; i += 4096) buffer.put(i, (byte) 1);
                    KEPT.add(buffer);
                    break;
                }
                case "unsafe": {
                    long address = (Long) allocate.invoke(unsafe, (long) MIB);
                    set.invoke(unsafe, address, (long) MIB, (byte) 1);
                    break;
                }
                case "threads": {
                    CountDownLatch touched = new CountDownLatch(1);
                    Thread thread = new Thread(null, () -> {
                        deep(12000, touched);
                    }, "grower", 16L * MIB);
                    thread.setDaemon(true);
                    thread.start();
                    touched.await();
                    KEPT.add(thread);
                    break;
                }
                case "idle-threads": {
                    Thread thread = new Thread(() -> {
                        try {
                            Thread.sleep(Long.MAX_VALUE);
                        } catch (InterruptedException ignored) {
                            Thread.currentThread().interrupt();
                        }
                    }, "idle");
                    thread.setDaemon(true);
                    thread.start();
                    KEPT.add(thread);
                    break;
                }
                case "heap":
                    KEPT.add(new byte[MIB]);
                    break;
                default:
                    throw new IllegalArgumentException(kind);
            }
            boolean below = usageFile != null && Long.parseLong(Files.readString(Path.of(usageFile)).trim()) < fastUntil;
            Thread.sleep((long) (1000 / (below ? fast : slow)));
        }
    }

    // About 170 bytes of stack a level, in the interpreter; the thread then waits at the bottom.
    private static long deep(int levels, CountDownLatch touched) {
        long a = levels, b = a * 3, c = b ^ a, d = c + 7, e = d * 5, f = e - 1;
        if (levels == 0) {
            touched.countDown();
            try {
                Thread.sleep(Long.MAX_VALUE);
            } catch (InterruptedException ignored) {
                Thread.currentThread().interrupt();
            }
            return a + b + c + d + e + f;
        }
        return deep(levels - 1, touched) + a + b + c + d + e + f;
    }
}

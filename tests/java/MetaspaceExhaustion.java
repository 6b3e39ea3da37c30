import com.sun.management.HotSpotDiagnosticMXBean;
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.util.ArrayList;
import java.util.List;

/**
 * Defines generated classes, each in a loader of its own, until the metaspace
 * is full. With -Dmetaspace.cold=true it never touches the management classes
 * itself, so whatever the agent needs of them it must have loaded on its own;
 * it then waits three seconds first, by which time the agent has finished its
 * warm-up, or as many milliseconds as metaspace.wait.ms says. With
 * -Dmetaspace.hold.heap=true it first takes three fifths of the heap, so that
 * the agent, finding it over half full, skips its warm-up.
 */
public class MetaspaceExhaustion {
    static final List<ClassLoader> HELD = new ArrayList<>();
    static final List<byte[]> HEAP_HELD = new ArrayList<>();

    static final class Loader extends ClassLoader {
        Class<?> define(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    /** A public class with no members, extending Object. */
    static byte[] emptyClass(String name) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        out.writeInt(0xCAFEBABE);
        out.writeShort(0);
        out.writeShort(52);
        out.writeShort(5);
        out.writeByte(1);
        out.writeUTF(name);
        out.writeByte(7);
        out.writeShort(1);
        out.writeByte(1);
        out.writeUTF("java/lang/Object");
        out.writeByte(7);
        out.writeShort(3);
        out.writeShort(0x21);
        out.writeShort(2);
        out.writeShort(4);
        out.writeShort(0);
        out.writeShort(0);
        out.writeShort(0);
        out.writeShort(0);
        return bytes.toByteArray();
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        if (Boolean.getBoolean("metaspace.hold.heap")) {
            long max = Runtime.getRuntime().maxMemory();
            for (long held = 0; held < max / 5 * 3; held += 1 << 20) {
                HEAP_HELD.add(new byte[1 << 20]);
            }
        }
        if (Boolean.getBoolean("metaspace.cold")) {
            Thread.sleep(Long.getLong("metaspace.wait.ms", 3000));
        } else {
            // The dump and the memory report run once the metaspace is full and
            // cannot load the management classes then, unless the agent's
            // warm-up has, and the metaspace fills before it starts; have them
            // loaded beforehand: the bean of each, and the Java side of dumpHeap
            // up to the file's open.
            for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
                pool.getUsage().getCommitted();
            }
            ManagementFactory.getMemoryMXBean().getNonHeapMemoryUsage().getMax();
            try {
                ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class)
                        .dumpHeap("/dev/null/metaspace-exhaustion.hprof", true);
            } catch (IOException expected) {
                // The path cannot be created; the classes are loaded.
            }
        }
        System.out.println("defining classes");
        for (int i = 0; ; i++) {
            Loader loader = new Loader();
            String name = "Generated" + i;
            loader.define(name, emptyClass(name));
            HELD.add(loader);
        }
    }
}

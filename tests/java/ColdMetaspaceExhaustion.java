import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/**
 * Defines generated classes, each in a loader of its own, until the metaspace
 * is full; it never touches the management classes itself, so whatever the
 * agent needs of them it must have loaded on its own. It waits three seconds
 * first, by which time the agent has finished its warm-up.
 */
public class ColdMetaspaceExhaustion {
    static final List<ClassLoader> HELD = new ArrayList<>();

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
        Thread.sleep(3000);
        System.out.println("defining classes");
        for (int i = 0; ; i++) {
            Loader loader = new Loader();
            String name = "Generated" + i;
            loader.define(name, emptyClass(name));
            HELD.add(loader);
        }
    }
}

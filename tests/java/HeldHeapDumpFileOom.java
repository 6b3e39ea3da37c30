import java.io.FileOutputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/**
 * Holds a file named as a heap dump open for three seconds, as the JVM does
 * while it writes one, and meanwhile exhausts the heap with 1 MiB arrays. The
 * file is held.hprof in the working directory.
 */
public class HeldHeapDumpFileOom {
    static final List<byte[]> HELD = new ArrayList<>();

    public static void main(String[] args) throws IOException {
        FileOutputStream dump = new FileOutputStream("held.hprof");
        Thread writer = new Thread(() -> {
            try {
                Thread.sleep(3000);
                dump.close();
                System.out.println("dump file closed");
            } catch (InterruptedException | IOException e) {
                System.out.println("dump file not closed: " + e);
            }
        });
        writer.start();
        System.out.println("allocating");
        while (true) {
            HELD.add(new byte[1 << 20]);
        }
    }
}

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Waits until the JVM's attach listener is up (its socket in /tmp), then
 * holds 1 MiB arrays until the heap is exhausted.
 */
public class OomOnceListening {
    static final List<byte[]> HELD = new ArrayList<>();

    public static void main(String[] args) throws InterruptedException {
        Path socket = Path.of("/tmp/.java_pid" + ProcessHandle.current().pid());
        while (!Files.exists(socket)) Thread.sleep(10);
        System.out.println("listening");
        while (true) HELD.add(new byte[1 << 20]);
    }
}

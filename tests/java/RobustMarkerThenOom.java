import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/** Opens the file named by the property robust.marker, writes a marker line, keeps it open and exhausts the heap. */
public class RobustMarkerThenOom {
    static FileOutputStream file;
    static final List<byte[]> HELD = new ArrayList<>();

    public static void main(String[] args) throws IOException {
        file = new FileOutputStream(System.getProperty("robust.marker"));
        file.write("marker\n".getBytes(StandardCharsets.UTF_8));
        file.flush();
        while (true) {
            HELD.add(new byte[1 << 20]);
        }
    }
}

import java.util.ArrayList;
import java.util.List;

/** Writes the start of a line to standard output, without its end, then exhausts the heap with 1 MiB arrays. */
public class HalfLineThenOom {
    static final List<byte[]> HELD = new ArrayList<>();

    public static void main(String[] args) {
        System.out.print("T up=");
        System.out.flush();
        while (true) {
            HELD.add(new byte[1 << 20]);
        }
    }
}

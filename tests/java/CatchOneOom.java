import java.util.ArrayList;
import java.util.List;

/** Runs into one OutOfMemoryError, catches it and exits normally. */
public class CatchOneOom {
    public static void main(String[] args) {
        List<byte[]> held = new ArrayList<>();
        try {
            while (true) {
                held.add(new byte[1 << 20]);
            }
        } catch (OutOfMemoryError e) {
            int count = held.size();
            held = null;
            System.out.println("caught OutOfMemoryError after " + count + " arrays");
        }
    }
}

import java.util.ArrayList;
import java.util.List;

/** Runs into an OutOfMemoryError, catches it, lets go of the heap and starts over, ten times. */
public class RobustRepeatedOom {
    public static void main(String[] args) {
        for (int round = 1; round <= 10; round++) {
            List<byte[]> held = new ArrayList<>();
            try {
                while (true) {
                    held.add(new byte[1 << 20]);
                }
            } catch (OutOfMemoryError e) {
                held = null;
                System.out.println("caught OutOfMemoryError " + round);
            }
        }
        System.out.println("all rounds survived");
    }
}

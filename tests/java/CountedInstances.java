import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

/**
 * Keeps exactly 123457 instances of Counted and 2 arrays of Other reachable, prints what
 * `jcmd PID GC.class_histogram` says of both classes (lines starting "jcmd:"), then drops
 * 50000 more Counted and 2 more Other arrays and asks for an array larger than any heap: that
 * runs out of memory at once, without a collection, so the dropped objects are still in the
 * heap, dead.
 */
public class CountedInstances {
    static final class Counted {
        final int value;

        Counted(int value) {
            this.value = value;
        }
    }

    static final class Other {}

    static final Counted[] COUNTED = new Counted[123457];
    static final Other[][] OTHERS = {new Other[10], new Other[1000]};
    static Object dropped;

    public static void main(String[] args) throws Exception {
        for (int i = 0; i < COUNTED.length; i++) COUNTED[i] = new Counted(i);

        String jcmd = Path.of(System.getProperty("java.home"), "bin", "jcmd").toString();
        Process histogram = new ProcessBuilder(jcmd, Long.toString(ProcessHandle.current().pid()), "GC.class_histogram")
                .redirectErrorStream(true)
                .start();
        try (BufferedReader lines = new BufferedReader(
                new InputStreamReader(histogram.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = lines.readLine()) != null; ) {
                if (line.contains("CountedInstances$")) System.out.println("jcmd:" + line);
            }
        }
        System.out.println("jcmd exit " + histogram.waitFor());

        Counted[] counted = new Counted[50000];
        for (int i = 0; i < counted.length; i++) counted[i] = new Counted(-i);
        dropped = new Other[][] {new Other[10], new Other[1000]};
        dropped = counted;
        counted = null;
        dropped = null;
        dropped = new long[Integer.MAX_VALUE];
    }
}

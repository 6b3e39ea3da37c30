import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Keeps exactly 123457 instances of Counted and 2 arrays of Other reachable, prints what
 * `jcmd PID GC.class_histogram` says of both classes (lines starting "jcmd:"), then fills the
 * heap with byte arrays.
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
    static final List<byte[]> FILLER = new ArrayList<>();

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

        while (true) FILLER.add(new byte[1 << 20]);
    }
}

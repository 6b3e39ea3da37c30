import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Leaves a mark of having run: loading the class creates the file named by the property mark.file,
 * and main prints "main ran". Neither may happen when the JVM is not to run the program.
 */
public class LeavesAMark {
    static {
        try {
            Files.createFile(Path.of(System.getProperty("mark.file")));
        } catch (IOException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    public static void main(String[] args) {
        System.out.println("main ran");
    }
}

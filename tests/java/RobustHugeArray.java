/** Asks for an array longer than any the JVM can make, whatever the heap size. */
public class RobustHugeArray {
    public static void main(String[] args) {
        System.out.println("allocating");
        long[] huge = new long[Integer.MAX_VALUE];
        System.out.println("allocated " + huge.length);
    }
}

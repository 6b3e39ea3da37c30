/** Asks once for an array larger than the whole heap, which stays all but empty. */
public class HugeAllocation {
    public static void main(String[] args) {
        System.out.println("allocating");
        byte[] huge = new byte[1 << 30];
        System.out.println("allocated " + huge.length);
    }
}

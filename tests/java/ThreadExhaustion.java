/** Starts sleeping daemon threads until the JVM cannot create another one. */
public class ThreadExhaustion {
    public static void main(String[] args) {
        System.out.println("starting threads");
        while (true) {
            Thread t = new Thread(() -> {
                try {
                    Thread.sleep(Long.MAX_VALUE);
                } catch (InterruptedException e) {
                    // end the thread
                }
            });
            t.setDaemon(true);
            t.start();
        }
    }
}

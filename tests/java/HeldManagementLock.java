import java.util.concurrent.CountDownLatch;

/**
 * A thread named "management-lock-holder" takes the monitor of the class behind the platform memory beans'
 * lookups and never lets go; then main fails one large allocation. Prints the process id first.
 */
public class HeldManagementLock {
    public static void main(String[] args) throws Exception {
        System.out.println("pid " + ProcessHandle.current().pid());
        Class<?> helper = Class.forName("sun.management.ManagementFactoryHelper");
        CountDownLatch held = new CountDownLatch(1);
        Thread holder = new Thread(() -> {
            synchronized (helper) {
                held.countDown();
                while (true) {
                    try {
                        Thread.sleep(Long.MAX_VALUE);
                    } catch (InterruptedException e) {
                        // keep holding
                    }
                }
            }
        }, "management-lock-holder");
        holder.setDaemon(true);
        holder.start();
        held.await();
        long[] tooLarge = new long[Integer.MAX_VALUE - 16];
        System.out.println("allocated " + tooLarge.length);
    }
}

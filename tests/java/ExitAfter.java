/**
 * Ends after the number of milliseconds in the property exit.after.ms, by returning from main or,
 * when the property exit.status is set, through System.exit with that status.
 */
public class ExitAfter {
    public static void main(String[] args) throws InterruptedException {
        Thread.sleep(Long.getLong("exit.after.ms", 0));
        Integer status = Integer.getInteger("exit.status");
        if (status != null) System.exit(status);
    }
}

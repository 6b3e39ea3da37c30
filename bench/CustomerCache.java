import java.lang.management.ManagementFactory;
import java.lang.management.MemoryMXBean;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.Random;

/**
 * Holds a service-like cache (customers with names, e-mail addresses and orders
 * whose notes are text in byte arrays) of at least the given MiB of live heap,
 * prints "ready used=N" and waits to be dumped.
 */
public class CustomerCache {
    static final class Order {
        final long id;
        final double amount;
        final String sku;
        final byte[] note;

        Order(long id, double amount, String sku, byte[] note) {
            this.id = id;
            this.amount = amount;
            this.sku = sku;
            this.note = note;
        }
    }

    static final class Customer {
        long id;
        String name;
        String email;
        int age;
        final ArrayList<Order> orders = new ArrayList<>();
    }

    static final String[] WORDS = {
        "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo", "lima",
        "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango", "uniform", "victor", "whiskey",
        "xray", "yankee", "zulu", "order", "shipped", "pending", "refund", "customer", "address", "street", "invoice"};

    public static void main(String[] args) throws InterruptedException {
        long target = Long.parseLong(args[0]) << 20;
        Random random = new Random(42);
        HashMap<Long, Customer> cache = new HashMap<>();
        MemoryMXBean memory = ManagementFactory.getMemoryMXBean();
        long id = 0;
        while (true) {
            for (int k = 0; k < 20000; k++) {
                Customer c = new Customer();
                c.id = id++;
                c.name = word(random) + " " + word(random) + " " + c.id;
                c.email = "user" + c.id + "@example.com";
                c.age = random.nextInt(90);
                int orders = 1 + random.nextInt(6);
                for (int j = 0; j < orders; j++) {
                    StringBuilder note = new StringBuilder();
                    int length = 32 + random.nextInt(256);
                    while (note.length() < length) note.append(word(random)).append(' ');
                    c.orders.add(new Order(id * 10 + j, random.nextDouble() * 1000, "SKU-" + random.nextInt(100000),
                                           note.toString().getBytes()));
                }
                cache.put(c.id, c);
            }
            if (memory.getHeapMemoryUsage().getUsed() > target) {
                System.gc();
                if (memory.getHeapMemoryUsage().getUsed() > target) break;
            }
        }
        System.gc();
        System.out.println("ready used=" + memory.getHeapMemoryUsage().getUsed() + " customers=" + cache.size());
        Thread.sleep(3_600_000);
        System.out.println(cache.size());
    }

    static String word(Random random) {
        return WORDS[random.nextInt(WORDS.length)];
    }
}

import java.util.ArrayList;
import java.util.List;

/** Keeps every order it takes, and a 1 MiB buffer per thousand orders, until the heap is full. */
public class FillTheHeap {
    static final class Order {
        final long id;
        final String customer;

        Order(long id) {
            this.id = id;
            this.customer = "customer-" + (id % 1000);
        }
    }

    public static void main(String[] args) {
        List<Object> kept = new ArrayList<>();
        long id = 0;
        while (true) {
            kept.add(new Order(id++));
            if (id % 1000 == 0) kept.add(new byte[1 << 20]);
        }
    }
}

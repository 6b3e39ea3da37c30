/**
 * Fills the heap with a linked list of small nodes: every allocation is tiny,
 * so when one fails the heap has no room left even for a small object.
 */
public class RobustSmallObjectsOom {
    static final class Node {
        final Node next;
        long a;
        long b;

        Node(Node next) {
            this.next = next;
        }
    }

    static Node head;

    public static void main(String[] args) {
        System.out.println("allocating");
        while (true) {
            head = new Node(head);
        }
    }
}

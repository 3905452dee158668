import qev.lindquaver.Lindquaver;

import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Drives the native library from a real JVM, one case per process:
 * JniTest CASE [ARGS]. Prints "JNI CASE: ..." lines after the native
 * output and exits with 0 when every check of the case held.
 */
public final class JniTest {
    private static int failures = 0;
    private static String caseName = "";

    private static void check(boolean condition, String what) {
        System.out.println("JNI " + caseName + ": " + (condition ? "ok   " : "FAIL ") + what);
        if (!condition) {
            failures++;
        }
    }

    /** Every element is a non-null {x, y} pair. */
    private static boolean wellFormed(double[][] points) {
        if (points == null) {
            return false;
        }
        for (double[] point : points) {
            if (point == null || point.length != 2) {
                return false;
            }
        }
        return true;
    }

    public static void main(String[] args) throws Exception {
        caseName = args[0];
        switch (caseName) {
            case "before-init": {
                double[][] points = Lindquaver.getFacePoints();
                check(points != null && points.length == 0, "getFacePoints before init returns length 0");
                break;
            }
            case "help": {
                int result = Lindquaver.init(new String[] {"--help"});
                System.out.println("JNI help: init returned " + result);
                check(result == 1, "init --help returns 1");
                break;
            }
            case "no-camera": {
                int result = Lindquaver.init(new String[] {"-n", "9", "--nodisplay"});
                System.out.println("JNI no-camera: init returned " + result);
                check(result == 2, "init -n 9 --nodisplay returns 2");
                break;
            }
            case "video": {
                AtomicBoolean running = new AtomicBoolean(true);
                AtomicInteger polls = new AtomicInteger();
                AtomicInteger malformed = new AtomicInteger();
                Thread host = new Thread(() -> {
                    while (running.get()) {
                        if (!wellFormed(Lindquaver.getFacePoints())) {
                            malformed.incrementAndGet();
                        }
                        Lindquaver.redetect();
                        polls.incrementAndGet();
                    }
                }, "host-poller");
                host.start();
                int result = Lindquaver.init(new String[] {"--video", args[1], "--nodisplay", "--landmarks", args[2]});
                running.set(false);
                host.join();
                System.out.println("JNI video: init returned " + result + ", host thread polled " + polls.get()
                        + " times meanwhile");
                check(result == 0, "init --video CLIP --nodisplay returns 0 at the end of the clip");
                check(polls.get() > 0, "the host thread polled getFacePoints and called redetect during the run");
                check(malformed.get() == 0, "every getFacePoints result was n complete pairs");
                double[][] after = Lindquaver.getFacePoints();
                check(wellFormed(after) && after.length == 6,
                        "after the run: the run's 6 landmarks stay published");
                break;
            }
            case "second-run": {
                // The first run creates its landmarks file once it is active; the
                // second init is made only then, while the long clip still plays.
                java.io.File marker = new java.io.File(args[2]);
                marker.delete();
                Lindquaver.getFacePoints(); // loads the library on this thread first
                AtomicInteger first = new AtomicInteger(-1);
                Thread run = new Thread(() -> first.set(Lindquaver.init(new String[] {
                    "--video", args[1], "--nodisplay", "-s", "4", "--landmarks", args[2]})), "first-run");
                long start = System.nanoTime();
                run.start();
                while (!marker.exists() && run.isAlive() && System.nanoTime() - start < 20_000_000_000L) {
                    Thread.sleep(1);
                }
                boolean stillRunning = run.isAlive();
                int second = Lindquaver.init(new String[] {"--help"});
                run.join();
                long millis = (System.nanoTime() - start) / 1000000;
                System.out.println("JNI second-run: first run returned " + first.get() + " after " + millis
                        + " ms, second init returned " + second);
                check(stillRunning, "the first run was still active when the second init came");
                check(second == 4, "a second init during a run returns 4 at once");
                check(first.get() == 0, "the first run ends normally");
                break;
            }
            case "two-display-runs": {
                // Two runs with a window, each from a host thread of its own.
                for (int i = 0; i < 2; i++) {
                    AtomicInteger result = new AtomicInteger(-1);
                    Thread run = new Thread(() -> result.set(Lindquaver.init(new String[] {"--video", args[1]})),
                            "display-run-" + i);
                    run.start();
                    run.join(30000);
                    check(!run.isAlive(), "display run " + i + " ended by itself at the end of the clip");
                    if (run.isAlive()) {
                        Runtime.getRuntime().halt(1);
                    }
                    check(result.get() == 0, "display run " + i + " returned 0");
                }
                break;
            }
            default:
                check(false, "known case");
        }
        System.out.println("JNI " + caseName + ": " + (failures == 0 ? "PASS" : "FAILED"));
        System.exit(failures == 0 ? 0 : 1);
    }
}

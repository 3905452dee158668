import qev.lindquaver.Lindquaver;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Runs init once per line of a case file, all in this one JVM:
 * BoundaryCases FILE, each line NAME TAB ARG TAB ARG ... After each init it
 * prints "CASE NAME RESULT POINTS" (POINTS: length of getFacePoints, or -1
 * when it was malformed), so the caller can pair what the native side
 * printed before that line with the case. A host thread polls getFacePoints
 * and calls redetect all the while. Ends with "CASES DONE POLLS P
 * MALFORMED M".
 */
public final class BoundaryCases {
    private BoundaryCases() {
    }

    private static int points() {
        double[][] points = Lindquaver.getFacePoints();
        if (points == null) {
            return -1;
        }
        for (double[] point : points) {
            if (point == null || point.length != 2 || !Double.isFinite(point[0]) || !Double.isFinite(point[1])) {
                return -1;
            }
        }
        return points.length;
    }

    public static void main(String[] args) throws Exception {
        List<String> lines = Files.readAllLines(Paths.get(args[0]), StandardCharsets.UTF_8);
        AtomicBoolean running = new AtomicBoolean(true);
        AtomicLong polls = new AtomicLong();
        AtomicLong malformed = new AtomicLong();
        Thread host = new Thread(() -> {
            while (running.get()) {
                if (points() < 0) {
                    malformed.incrementAndGet();
                }
                Lindquaver.redetect();
                polls.incrementAndGet();
            }
        }, "host-poller");
        host.start();
        for (String line : lines) {
            if (line.isEmpty()) {
                continue;
            }
            String[] fields = line.split("\t", -1);
            String[] initArgs = Arrays.copyOfRange(fields, 1, fields.length);
            int result = Lindquaver.init(initArgs);
            System.out.println();
            System.out.println("CASE " + fields[0] + " " + result + " " + points());
        }
        running.set(false);
        host.join();
        System.out.println("CASES DONE POLLS " + polls.get() + " MALFORMED " + malformed.get());
    }
}

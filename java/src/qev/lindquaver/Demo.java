package qev.lindquaver;

import java.util.Locale;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Demo host: runs {@code init} with the command-line arguments on a thread of
 * its own, prints once a second how many landmarks {@code getFacePoints}
 * returns and their centroid, whether the latest frame was tracked and the
 * head pose (with more than one face tracked, also each face's id and
 * centroid), and ends with init's result when it returns.
 */
public final class Demo {
    private Demo() {
    }

    public static void main(String[] args) throws InterruptedException {
        AtomicInteger result = new AtomicInteger(-1);
        Thread run = new Thread(() -> result.set(Lindquaver.init(args)), "lindquaver-run");
        run.start();
        while (true) {
            run.join(1000);
            if (!run.isAlive()) {
                break;
            }
            System.out.println(describe(Lindquaver.getFacePoints()) + ", "
                    + describe(Lindquaver.isTracked(), Lindquaver.getHeadPose())
                    + describeFaces(Lindquaver.getFaceIds()));
        }
        System.out.println("init returned " + result.get());
        System.exit(result.get());
    }

    static String describe(double[][] points) {
        if (points == null) {
            return "landmarks: none (getFacePoints returned null)";
        }
        if (points.length == 0) {
            return "landmarks: 0";
        }
        double x = 0.0;
        double y = 0.0;
        for (double[] point : points) {
            x += point[0];
            y += point[1];
        }
        return String.format(Locale.ROOT, "landmarks: %d, centroid (%.1f, %.1f)",
                points.length, x / points.length, y / points.length);
    }

    /** ", faces: 0 (x, y), 2 (x, y)" for two faces or more, otherwise nothing. */
    static String describeFaces(int[] ids) {
        if (ids == null || ids.length < 2) {
            return "";
        }
        StringBuilder text = new StringBuilder(", faces:");
        for (int id : ids) {
            double[][] points = Lindquaver.getFacePoints(id);
            text.append(' ').append(id);
            if (points != null && points.length > 0) {
                double x = 0.0;
                double y = 0.0;
                for (double[] point : points) {
                    x += point[0];
                    y += point[1];
                }
                text.append(String.format(Locale.ROOT, " (%.1f, %.1f)", x / points.length, y / points.length));
            }
            text.append(id == ids[ids.length - 1] ? "" : ",");
        }
        return text.toString();
    }

    static String describe(boolean tracked, double[] pose) {
        String flag = tracked ? "tracked" : "not tracked";
        if (pose == null || pose.length != 6) {
            return flag + ", pose: none";
        }
        return String.format(Locale.ROOT,
                "%s, pose: pitch %.1f, yaw %.1f, roll %.1f degrees, scale %.2f, at (%.1f, %.1f)",
                flag, pose[0], pose[1], pose[2], pose[3], pose[4], pose[5]);
    }
}

import qev.lindquaver.Lindquaver;

import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.geom.AffineTransform;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import javax.imageio.ImageIO;

/**
 * A host of our own for what an application needs beyond init: stop, the
 * status and head pose of the latest frame, and frames it passes itself.
 * One case per process, run from a directory without lib/ (the library and
 * the model files come from the jar): ApiHost CASE [ARGS]. Prints
 * "API CASE: ..." lines and exits with 0 when every check of the case held.
 */
public final class ApiHost {
    private static int failures = 0;
    private static String caseName = "";

    private static void check(boolean condition, String what) {
        System.out.println("API " + caseName + ": " + (condition ? "ok   " : "FAIL ") + what);
        if (!condition) {
            failures++;
        }
    }

    private static void note(String what) {
        System.out.println("API " + caseName + ": " + what);
    }

    private static boolean finiteSix(double[] pose) {
        if (pose == null || pose.length != 6) {
            return false;
        }
        for (double value : pose) {
            if (!Double.isFinite(value)) {
                return false;
            }
        }
        return true;
    }

    /** init on a thread of its own, writing a landmarks file; the result and when init returned. */
    private static final class Run {
        final Thread thread;
        final AtomicInteger result = new AtomicInteger(Integer.MIN_VALUE);
        final AtomicLong endedAt = new AtomicLong();
        final Path landmarks;

        Run(String... args) throws IOException {
            landmarks = Files.createTempFile(Paths.get("."), "run-", ".csv");
            Files.delete(landmarks);
            List<String> all = new ArrayList<>(List.of(args));
            all.addAll(List.of("--landmarks", landmarks.toString()));
            thread = new Thread(() -> {
                result.set(Lindquaver.init(all.toArray(new String[0])));
                endedAt.set(System.nanoTime());
            }, "lindquaver-run");
            thread.start();
        }

        /**
         * Waits until this run has processed frame `frame` (its landmarks file, written line by
         * line, says so); false when it ended first or the time ran out.
         */
        boolean reach(long frame, long timeoutMs) throws InterruptedException, IOException {
            long deadline = System.currentTimeMillis() + timeoutMs;
            while (System.currentTimeMillis() < deadline && thread.isAlive()) {
                if (Files.exists(landmarks) && Files.readAllLines(landmarks).size() >= frame + 2) {
                    return thread.isAlive();
                }
                Thread.sleep(5);
            }
            return false;
        }
    }

    /** Rows of a landmarks file after its header: status and the 2n coordinates (empty when lost). */
    private static List<double[]> landmarkRows(String path, List<Boolean> tracked) throws IOException {
        List<double[]> rows = new ArrayList<>();
        List<String> lines = Files.readAllLines(Paths.get(path));
        for (String line : lines.subList(1, lines.size())) {
            String[] fields = line.split(",");
            tracked.add(fields[1].equals("tracked"));
            double[] values = new double[fields.length - 2];
            for (int i = 2; i < fields.length; i++) {
                values[i - 2] = Double.parseDouble(fields[i]);
            }
            rows.add(values);
        }
        return rows;
    }

    /** Blue-green-red bytes of a picture, top row first. */
    private static byte[] bgr(BufferedImage image) {
        int width = image.getWidth();
        int height = image.getHeight();
        byte[] pixels = new byte[width * height * 3];
        int at = 0;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                int rgb = image.getRGB(x, y);
                pixels[at++] = (byte) (rgb & 0xFF);
                pixels[at++] = (byte) ((rgb >> 8) & 0xFF);
                pixels[at++] = (byte) ((rgb >> 16) & 0xFF);
            }
        }
        return pixels;
    }

    public static void main(String[] args) throws Exception {
        caseName = args[0];
        switch (caseName) {
            case "status": status(args[1], Integer.parseInt(args[2])); break;
            case "stop": stop(args[1], args.length > 2 && args[2].equals("window")); break;
            case "tracked": tracked(args[1], args[2]); break;
            case "pose": pose(args[1]); break;
            case "frames": frames(args[1], args[2], args[3], args[4]); break;
            case "private-files": privateFiles(); break;
            case "hold": hold(); break;
            case "start": Lindquaver.isTracked(); break;
            case "faces": faces(args[1], Integer.parseInt(args[2])); break;
            default:
                System.out.println("unknown case " + caseName);
                System.exit(2);
        }
        System.out.println("API " + caseName + ": " + (failures == 0 ? "PASS" : failures + " FAILED"));
        System.exit(failures == 0 ? 0 : 1);
    }

    /**
     * Several faces (--faces 2) on a clip of two faces: polled while the run
     * goes on, getFaceIds is ascending and every getFacePoints(id) and
     * getHeadPose(id) has n points or six numbers, or none for a face gone
     * since; after the run the last frame's two faces, nothing for another
     * id, the methods without an argument for the lowest id, and the
     * landmarks file in its form with face ids.
     */
    private static void faces(String clip, int clipFrames) throws InterruptedException, IOException {
        Run run = new Run("--video", clip, "--nodisplay", "--faces", "2");
        int polls = 0;
        int wrong = 0;
        int answers = 0;
        int most = 0;
        while (run.thread.isAlive()) {
            int[] ids = Lindquaver.getFaceIds();
            if (ids == null) {
                wrong++;
                continue;
            }
            most = Math.max(most, ids.length);
            for (int k = 0; k < ids.length; k++) {
                if (k > 0 && ids[k] <= ids[k - 1]) {
                    wrong++;
                }
                double[][] points = Lindquaver.getFacePoints(ids[k]);
                double[] pose = Lindquaver.getHeadPose(ids[k]);
                if (points == null || (points.length != 0 && points.length != 68)) {
                    wrong++;
                } else {
                    for (double[] point : points) {
                        wrong += point != null && point.length == 2 ? 0 : 1;
                    }
                }
                if (pose == null || (pose.length != 0 && !finiteSix(pose))) {
                    wrong++;
                }
                answers += points != null && points.length == 68 ? 1 : 0;
            }
            polls++;
            Thread.sleep(0, 200000);
        }
        note(polls + " polls, " + answers + " faces answered with their points");
        check(wrong == 0, "no wrongly sized or unordered answer while the run went on (" + wrong + ")");
        check(most == 2 && answers > 0, "both faces were seen during the run");
        check(run.result.get() == 0, "init returns 0 (it returned " + run.result.get() + ")");

        int[] ids = Lindquaver.getFaceIds();
        check(ids != null && ids.length == 2 && ids[0] == 0 && ids[1] == 1, "after the run: the last frame's faces 0 and 1");
        check(Lindquaver.getFacePoints(7).length == 0 && Lindquaver.getHeadPose(7).length == 0,
                "an id the last frame has not: arrays of length 0");
        double[][] first = Lindquaver.getFacePoints(0);
        double[][] plain = Lindquaver.getFacePoints();
        boolean same = first.length == plain.length;
        for (int i = 0; same && i < first.length; i++) {
            same = first[i][0] == plain[i][0] && first[i][1] == plain[i][1];
        }
        check(same && java.util.Arrays.equals(Lindquaver.getHeadPose(0), Lindquaver.getHeadPose()),
                "getFacePoints() and getHeadPose() answer for the lowest id");

        List<String> lines = Files.readAllLines(run.landmarks);
        check(lines.get(0).startsWith("frame,face,status,x0,y0,") && lines.get(0).endsWith(",x67,y67"),
                "the landmarks file's header has the face column");
        String[] last = lines.get(lines.size() - 1).split(",");
        String[] before = lines.get(lines.size() - 2).split(",");
        check(last[0].equals(String.valueOf(clipFrames - 1)) && before[0].equals(last[0]) && before[1].equals("0")
                && last[1].equals("1") && last[2].equals("tracked") && last.length == 3 + 136,
                "the last frame has a line for each face, in ascending id");
    }

    /** Before any run, and stop() with no run active: nothing happens and nothing is remembered. */
    private static void status(String clip, int clipFrames) throws IOException {
        check(!Lindquaver.isTracked(), "isTracked before any frame is false");
        check(Lindquaver.getFrameNumber() == -1, "getFrameNumber before any frame is -1");
        double[] pose = Lindquaver.getHeadPose();
        check(finiteSix(pose) && pose[0] == 0 && pose[1] == 0 && pose[2] == 0 && pose[3] == 0 && pose[4] == 0
                && pose[5] == 0, "getHeadPose before any frame: six zeros");
        Lindquaver.stop();
        Lindquaver.stop();
        Lindquaver.redetect(); // dropped as well
        String csv = new File("status.csv").getAbsolutePath();
        int result = Lindquaver.init(new String[] {"--video", clip, "--nodisplay", "--landmarks", csv});
        List<Boolean> tracked = new ArrayList<>();
        landmarkRows(csv, tracked);
        check(result == 0, "a run after stop() with no run active returns 0 (it returned " + result + ")");
        check(tracked.size() == clipFrames, "and processes the whole clip: " + tracked.size() + " of " + clipFrames
                + " frames, so the stop was not remembered");
        check(Lindquaver.getFrameNumber() == clipFrames - 1, "getFrameNumber after the run is its last frame");
    }

    /** stop() from another thread ends a long run within 200 ms; init returns 0. */
    private static void stop(String clip, boolean window) throws InterruptedException, IOException {
        List<String> options = new ArrayList<>(List.of("--video", clip));
        if (!window) {
            options.add("--nodisplay");
        }
        Run run = new Run(options.toArray(new String[0]));
        check(run.reach(50, 30000), "the run reaches frame 50");
        long asked = System.nanoTime();
        Lindquaver.stop();
        run.thread.join(5000);
        check(!run.thread.isAlive(), "init returned after stop()");
        double ms = (run.endedAt.get() - asked) / 1e6;
        note(String.format(Locale.ROOT, "init returned %.1f ms after stop(), at frame %d", ms,
                Lindquaver.getFrameNumber()));
        check(ms < 200.0, "within 200 ms of stop()");
        check(run.result.get() == 0, "init returns 0 after stop() (it returned " + run.result.get() + ")");
    }

    /** Polls isTracked with getFrameNumber through a run; share of tracked frames among those seen. */
    private static double trackedShare(String clip) throws InterruptedException, IOException {
        Run run = new Run("--video", clip, "--nodisplay", "--check");
        Map<Long, Boolean> seen = new HashMap<>();
        int polls = 0;
        int badPoses = 0;
        // Until the run has read its model files, the status is still that of
        // the last frame of the run before; it goes to frame -1 when this one
        // sets up.
        boolean thisRun = false;
        while (run.thread.isAlive()) {
            boolean tracked = Lindquaver.isTracked();
            long frame = Lindquaver.getFrameNumber();
            if (!finiteSix(Lindquaver.getHeadPose())) {
                badPoses++;
            }
            thisRun = thisRun || frame < 0;
            if (thisRun && frame >= 0) {
                seen.merge(frame, tracked, (a, b) -> a && b);
            }
            polls++;
            Thread.sleep(0, 200000); // a host polls; it does not spin
        }
        run.thread.join();
        check(run.result.get() == 0, "init --video " + clip + " --check returns 0");
        check(badPoses == 0, "getHeadPose gave six finite numbers at each of " + polls + " polls");
        long trackedFrames = seen.values().stream().filter(t -> t).count();
        double share = seen.isEmpty() ? Double.NaN : (double) trackedFrames / seen.size();
        note(String.format(Locale.ROOT, "%s: %d frames seen in %d polls, %d of them tracked (%.1f%%)", clip,
                seen.size(), polls, trackedFrames, 100 * share));
        check(seen.size() >= 20, "enough frames seen to judge");
        return share;
    }

    private static void tracked(String faceClip, String faceFreeClip) throws InterruptedException, IOException {
        check(trackedShare(faceClip) >= 0.8, "isTracked is true on most frames of the face video");
        check(trackedShare(faceFreeClip) == 0.0, "isTracked is false on every frame of the face-free clip");
    }

    /** A still face of a shared photo, levelled by its annotation, turned +15 and -15 degrees. */
    private static void pose(String face) throws IOException {
        BufferedImage photo = ImageIO.read(new File(face + ".jpg"));
        List<String> lines = Files.readAllLines(Paths.get(face + ".pts"));
        double[][] points = new double[68][];
        for (int i = 0; i < 68; i++) {
            String[] xy = lines.get(3 + i).trim().split("\\s+");
            points[i] = new double[] {Double.parseDouble(xy[0]), Double.parseDouble(xy[1])};
        }
        // Outer eye corners: the angle of the line between them in the picture (y downwards).
        double eyeLine = Math.atan2(points[45][1] - points[36][1], points[45][0] - points[36][0]);
        double cx = (points[36][0] + points[45][0]) / 2;
        double cy = (points[36][1] + points[45][1]) / 2;
        int pad = photo.getWidth() / 2;
        double[] rolls = new double[2];
        double[] turns = {15.0, -15.0};
        for (int k = 0; k < 2; k++) {
            // Java 2D turns clockwise for a positive angle, y downwards: level the eyes, then turn.
            int width = photo.getWidth() + 2 * pad;
            int height = photo.getHeight() + 2 * pad;
            BufferedImage turned = new BufferedImage(width, height, BufferedImage.TYPE_3BYTE_BGR);
            Graphics2D g = turned.createGraphics();
            g.setColor(new java.awt.Color(128, 128, 128));
            g.fillRect(0, 0, width, height);
            g.setRenderingHint(RenderingHints.KEY_INTERPOLATION, RenderingHints.VALUE_INTERPOLATION_BILINEAR);
            AffineTransform transform = new AffineTransform();
            transform.translate(pad, pad);
            transform.rotate(Math.toRadians(turns[k]) - eyeLine, cx, cy);
            g.drawImage(photo, transform, null);
            g.dispose();
            byte[] pixels = bgr(turned);
            Lindquaver.redetect(); // another picture: its first frame starts from a detection
            int result = 0;
            for (int frame = 0; frame < 3; frame++) { // a still face: three frames, as a camera gives
                result = Lindquaver.trackFrame(pixels, width, height, 3);
            }
            double[] pose = Lindquaver.getHeadPose();
            rolls[k] = pose[2];
            note(String.format(Locale.ROOT, "turned %+.0f degrees clockwise: trackFrame %d, pose pitch %.1f yaw %.1f"
                    + " roll %.1f scale %.2f at (%.1f, %.1f)", turns[k], result, pose[0], pose[1], pose[2], pose[3],
                    pose[4], pose[5]));
            check(result == 0, "the turned face is tracked");
            ImageIO.write(turned, "png", new File("turned" + (k == 0 ? "+15" : "-15") + ".png"));
        }
        check(Math.signum(rolls[0]) == -Math.signum(rolls[1]) && rolls[0] != 0, "the two rolls have opposite signs");
        check(Math.abs(rolls[0]) >= 10 && Math.abs(rolls[0]) <= 20 && Math.abs(rolls[1]) >= 10
                && Math.abs(rolls[1]) <= 20, "each roll is 10 to 20 degrees in size");
        check(rolls[0] > 0, "a face turned clockwise in the picture has a positive roll");
    }

    /**
     * trackFrame on the frames of a video gives the landmarks of init --video on it; and what
     * trackFrame refuses.
     */
    private static void frames(String video, String frameDir, String longClip, String missingModel)
            throws Exception {
        String csv = new File("frames-init.csv").getAbsolutePath();
        int result = Lindquaver.init(new String[] {"--video", video, "--nodisplay", "--landmarks", csv});
        check(result == 0, "init --video returns 0");
        List<Boolean> tracked = new ArrayList<>();
        List<double[]> rows = landmarkRows(csv, tracked);

        File[] files = new File(frameDir).listFiles((dir, name) -> name.endsWith(".png"));
        java.util.Arrays.sort(files);
        check(files.length == rows.size(), files.length + " frames for the " + rows.size() + " rows of the run");
        int same = 0;
        int trackedFrames = 0;
        double worst = 0;
        for (int i = 0; i < files.length && i < rows.size(); i++) {
            BufferedImage frame = ImageIO.read(files[i]);
            int code = Lindquaver.trackFrame(bgr(frame), frame.getWidth(), frame.getHeight(), 3);
            boolean ok = (code == 0) == tracked.get(i) && (code == 0 || code == -1)
                    && Lindquaver.isTracked() == tracked.get(i) && Lindquaver.getFrameNumber() == i;
            if (tracked.get(i)) {
                trackedFrames++;
                double[][] points = Lindquaver.getFacePoints();
                double[] row = rows.get(i);
                ok = ok && points.length * 2 == row.length;
                for (int p = 0; ok && p < points.length; p++) {
                    // The file has three decimals.
                    double d = Math.max(Math.abs(points[p][0] - row[2 * p]), Math.abs(points[p][1] - row[2 * p + 1]));
                    worst = Math.max(worst, d);
                    ok = d <= 5e-4;
                }
            }
            if (ok) {
                same++;
            }
        }
        note(String.format(Locale.ROOT, "%d of %d frames the same (%d tracked), largest difference %.4f px",
                same, rows.size(), trackedFrames, worst));
        check(same == rows.size() && trackedFrames > 0,
                "every frame: the same tracked flag, frame number and landmarks as init --video");

        // What trackFrame refuses.
        byte[] small = new byte[30];
        check(Lindquaver.trackFrame(small, 10, 1, 3) == -1, "a 10x1 frame is taken, and not tracked");
        check(Lindquaver.trackFrame(small, 10, 2, 3) == 1, "sizes that do not describe the bytes: 1");
        check(Lindquaver.trackFrame(small, 15, 1, 2) == 1, "two channels: 1");
        check(Lindquaver.trackFrame(null, 10, 1, 3) == 1, "no bytes: 1");

        // Not while init runs.
        Run run = new Run("--video", longClip, "--nodisplay");
        check(run.reach(1, 30000), "a long run is going");
        byte[] pixels = new byte[320 * 240];
        check(Lindquaver.trackFrame(pixels, 320, 240, 1) == 4, "trackFrame while init runs: 4");
        Lindquaver.stop();
        run.thread.join();

        // The model files of the latest init cannot be read: 3.
        result = Lindquaver.init(new String[] {"--video", video, "--nodisplay", "-m", missingModel});
        check(result == 3, "init with a model file that is not there returns 3");
        check(Lindquaver.trackFrame(pixels, 320, 240, 1) == 3, "trackFrame with that init's files: 3");
    }

    /** Loads the class (and with it the files from the jar), says so, and lives until it is killed. */
    private static void hold() throws InterruptedException {
        Lindquaver.isTracked();
        System.out.println("API hold: ready");
        Thread.sleep(120_000);
    }

    /** The files taken from the jar: in a directory of this process's own, readable by its user only. */
    private static void privateFiles() throws IOException {
        Lindquaver.isTracked(); // the class is loaded, and with it the library and the model files
        Path tmp = Paths.get(System.getProperty("java.io.tmpdir"));
        List<Path> dirs = new ArrayList<>();
        try (var list = Files.list(tmp)) {
            list.filter(p -> p.getFileName().toString().startsWith("lindquaver-")).forEach(dirs::add);
        }
        check(dirs.size() == 1, "one directory lindquaver-* in java.io.tmpdir: " + dirs);
        if (dirs.size() != 1) {
            return;
        }
        Path dir = dirs.get(0);
        check(Files.getPosixFilePermissions(dir).equals(java.nio.file.attribute.PosixFilePermissions.fromString(
                "rwx------")), "it is readable, writable and searchable by its owner only");
        check(Files.exists(dir.resolve("face2.tracker.data")) && Files.exists(dir.resolve("face.con.data"))
                && Files.exists(dir.resolve("face.tri.data")), "it holds the three model files");
        check(!Files.exists(dir.resolve("liblindquaver.so")), "the library's copy is gone once it is loaded");
        int result = Lindquaver.init(new String[] {"--version"});
        check(result == 0, "init --version reads the jar's model file (returned " + result + ")");
    }
}

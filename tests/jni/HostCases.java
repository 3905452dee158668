import qev.lindquaver.Lindquaver;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * What a Java host does to the library besides a plain run:
 *
 * <ul>
 * <li>{@code strings DIR CLIP}: options in whatever locale the virtual machine
 * was started with, a path with a character outside the Basic Multilingual
 * Plane, an argument with U+0000 (model files: DIR/lib); prints "HOST
 * ok|FAIL ..." lines and "HOST strings: PASS|FAILED";
 * <li>{@code --exit [--after-lines N] CSV ARGS...}: runs init(ARGS) on a
 * thread of its own and, once the run is under way (its landmarks file CSV
 * has more than N lines, 5 by default), calls System.exit(42) while the run
 * goes on. A shutdown hook of this host gives init two
 * seconds to return and prints "HOST at exit: init returned R" or "HOST at
 * exit: init still running".
 * <li>{@code frames-exit N}: N daemon threads pass frames of their own
 * (trackFrame) in a tight loop; once 20 frames a thread have passed, "HOST exiting" and
 * System.exit(43). A shutdown hook of this host passes frames as well
 * until one is refused and prints "HOST trackFrame during the exit: R".
 * <li>{@code open-stop GO_DIR VIDEO...}: for each VIDEO (a stream whose
 * other side is silent) runs init on a thread of its own, calls stop() once
 * the file GO_DIR/go-I appears (I counts from 0: the test makes it when the
 * open waits) and prints "HOST stop: init returned R T ms after stop()" (or
 * "init still running"); then runs init on the first VIDEO again, and once
 * the next go file appears prints "HOST exiting" and calls System.exit(44).
 * </ul>
 *
 * Both may come in one call, {@code strings DIR CLIP --exit CSV ARGS...}, so
 * that one virtual machine sees all of it.
 */
public final class HostCases {
    private static int failures = 0;

    private HostCases() {
    }

    private static void check(boolean condition, String what) {
        System.out.println("HOST " + (condition ? "ok   " : "FAIL ") + what);
        if (!condition) {
            failures++;
        }
    }

    private static int init(String... args) {
        int result = Lindquaver.init(args);
        System.out.println();
        System.out.println("HOST init returned " + result);
        return result;
    }

    private static void strings(Path dir, String clip) throws IOException {
        System.out.println("HOST locale " + System.getenv("LC_ALL"));
        // A scale the frame limit refuses names the scale as read: 20.5, not 20.
        check(init("-s", "20.5", "--video", clip, "--nodisplay") == 1, "-s 20.5 is refused for its frame size");
        Path half = dir.resolve("half.csv");
        check(init("-s", "0.5", "--video", clip, "--nodisplay", "--landmarks", half.toString()) == 0,
                "-s 0.5 runs");
        check(Files.exists(half), "the -s 0.5 run wrote its landmarks");

        // U+1F600, outside the Basic Multilingual Plane: two UTF-16 units.
        String smile = new String(Character.toChars(0x1F600));
        Path video = dir.resolve("clip " + smile + ".avi");
        Path landmarks = dir.resolve("landmarks " + smile + ".csv");
        Files.copy(Paths.get(clip), video);
        check(init("--video", video.toString(), "--nodisplay", "--landmarks", landmarks.toString()) == 0,
                "a video whose name has U+1F600 plays");
        check(Files.exists(landmarks), "the landmarks file has the name it was given");
        try (var names = Files.list(dir)) {
            long others = names.filter(p -> p.getFileName().toString().startsWith("landmarks")
                    && !p.equals(landmarks)).count();
            check(others == 0, "no landmarks file under another name");
        }

        check(init("--video", clip + "\u0000.csv", "--nodisplay") == 1, "an argument with U+0000 is refused");
    }

    private static void exitDuringRun(Path csv, int afterLines, String[] args) throws Exception {
        Files.deleteIfExists(csv);
        AtomicInteger result = new AtomicInteger(-1);
        Thread run = new Thread(() -> result.set(Lindquaver.init(args)), "lindquaver-run");
        run.start();
        // The run is under way once its landmarks file has a few lines (each
        // is flushed as it is written). The first frame waits for the face
        // detector, which on a loaded machine takes a second or two to
        // decode: an exit before that tests the wait, not the run.
        long start = System.nanoTime();
        long appeared = 0;
        while (run.isAlive() && System.nanoTime() - start < 30_000_000_000L) {
            if (Files.exists(csv)) {
                appeared = appeared == 0 ? System.nanoTime() : appeared;
                List<String> lines = Files.readAllLines(csv, StandardCharsets.UTF_8);
                if (lines.size() > afterLines || System.nanoTime() - appeared > 10_000_000_000L) {
                    break;
                }
            }
            Thread.sleep(5);
        }
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                run.join(2000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            System.out.println("HOST at exit: " + (run.isAlive() ? "init still running" : "init returned " + result));
        }, "host-exit"));
        System.out.println("HOST exit while the run is " + (run.isAlive() ? "active" : "over, result " + result));
        System.exit(42);
    }

    private static void awaitGo(Path go) throws InterruptedException {
        long start = System.nanoTime();
        while (!Files.exists(go) && System.nanoTime() - start < 60_000_000_000L) {
            Thread.sleep(5);
        }
    }

    private static void stopDuringOpen(Path goDir, String[] videos) throws Exception {
        int go = 0;
        for (String video : videos) {
            AtomicInteger result = new AtomicInteger(Integer.MIN_VALUE);
            java.util.concurrent.atomic.AtomicLong ended = new java.util.concurrent.atomic.AtomicLong();
            Thread run = new Thread(() -> {
                result.set(Lindquaver.init(new String[] {"--video", video, "--nodisplay"}));
                ended.set(System.nanoTime());
            }, "lindquaver-run");
            run.start();
            awaitGo(goDir.resolve("go-" + go++));
            long asked = System.nanoTime();
            Lindquaver.stop();
            run.join(5000);
            System.out.println();
            System.out.println(run.isAlive() ? "HOST stop: init still running"
                    : String.format(java.util.Locale.ROOT, "HOST stop: init returned %d %.0f ms after stop()",
                            result.get(), (ended.get() - asked) / 1e6));
        }
        Thread run = new Thread(() -> Lindquaver.init(new String[] {"--video", videos[0], "--nodisplay"}),
                "lindquaver-run");
        run.start();
        awaitGo(goDir.resolve("go-" + go));
        System.out.println("HOST exiting");
        System.exit(44);
    }

    private static void framesDuringExit(int threads) throws Exception {
        byte[] grey = new byte[320 * 240];
        AtomicInteger frames = new AtomicInteger();
        for (int i = 0; i < threads; i++) {
            Thread passer = new Thread(() -> {
                while (true) {
                    Lindquaver.trackFrame(grey, 320, 240, 1);
                    frames.incrementAndGet();
                }
            }, "frame-passer-" + i);
            passer.setDaemon(true);
            passer.start();
        }
        // Until the frames flow: the first one reads the model files and
        // waits for the face detector's decoding, which a loaded machine
        // takes seconds for.
        long start = System.nanoTime();
        while (frames.get() < 20 * threads && System.nanoTime() - start < 60_000_000_000L) {
            Thread.sleep(5);
        }
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            long deadline = System.nanoTime() + 5_000_000_000L;
            int result = 0;
            while (System.nanoTime() < deadline && (result == 0 || result == -1)) {
                result = Lindquaver.trackFrame(grey, 320, 240, 1);
            }
            System.out.println("HOST trackFrame during the exit: " + result);
        }, "host-exit"));
        System.out.println("HOST exiting after " + frames.get() + " frames");
        System.exit(43);
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("frames-exit")) {
            framesDuringExit(Integer.parseInt(args[1]));
        }
        if (args.length > 1 && args[0].equals("open-stop")) {
            stopDuringOpen(Paths.get(args[1]), java.util.Arrays.copyOfRange(args, 2, args.length));
        }
        int split = java.util.Arrays.asList(args).indexOf("--exit");
        String[] exitArgs = split < 0 ? new String[0] : java.util.Arrays.copyOfRange(args, split + 1, args.length);
        if (args.length > 0 && args[0].equals("strings")) {
            strings(Paths.get(args[1]), args[2]);
            System.out.println("HOST strings: " + (failures == 0 ? "PASS" : "FAILED"));
            if (exitArgs.length == 0) {
                System.exit(failures == 0 ? 0 : 1);
            }
        }
        int afterLines = 5;
        if (exitArgs.length > 1 && exitArgs[0].equals("--after-lines")) {
            afterLines = Integer.parseInt(exitArgs[1]);
            exitArgs = java.util.Arrays.copyOfRange(exitArgs, 2, exitArgs.length);
        }
        exitDuringRun(Paths.get(exitArgs[0]), afterLines, java.util.Arrays.copyOfRange(exitArgs, 1, exitArgs.length));
    }
}

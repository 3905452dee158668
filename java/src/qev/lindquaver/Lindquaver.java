package qev.lindquaver;

import java.io.IOException;
import java.io.InputStream;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.EnumSet;
import java.util.HashSet;
import java.util.Locale;
import java.util.Set;

/**
 * Face landmark tracking in a camera preview, run by the native library
 * "lindquaver".
 *
 * <p>The library is loaded from the path in the system property
 * {@code lindquaver.library} when it is set (an absolute path to
 * liblindquaver.so), otherwise by {@code System.loadLibrary("lindquaver")}
 * from {@code java.library.path}, and when it is not found there, from the
 * copy that lindquaver.jar carries (Linux x86-64).
 *
 * <p>Model files: the runs read {@code ./lib/face2.tracker.data},
 * {@code ./lib/face.con.data} and {@code ./lib/face.tri.data} by default.
 * When {@code ./lib/face2.tracker.data} does not exist, the model files
 * that the jar carries take the place of the three defaults; {@code -m},
 * {@code -c} and {@code -t} always name the files themselves. Files taken
 * from the jar are copied into a directory of this process's own (readable
 * by its user only) and removed when the virtual machine exits. The
 * directory holds a lock file that this process keeps locked while it
 * lives; a process that makes such a directory first removes the ones left
 * by processes that ended without removing theirs (killed), and nothing
 * else.
 *
 * <p>When the virtual machine exits during a run ({@code System.exit},
 * Ctrl-C), a shutdown hook ends the run first and waits, a few seconds at
 * most, until it has closed its window and released the camera; an
 * {@code init} that is running then returns, and one called afterwards
 * returns at once.
 */
public final class Lindquaver {
    /** System property naming the library file to load instead of the default lookup. */
    public static final String LIBRARY_PROPERTY = "lindquaver.library";

    private static final String RESOURCES = "/qev/lindquaver/";
    private static final String SHIPPED_LIBRARY = "native/linux-x86_64/liblindquaver.so";
    private static final String[] SHIPPED_MODELS = {"face2.tracker.data", "face.con.data", "face.tri.data"};
    private static final Path DEFAULT_MODEL = Paths.get("lib", "face2.tracker.data");

    /** This process's directory for the files taken from the jar; null until one is needed. */
    private static Path privateDirectory;
    /** Prefix of the private directories' names. */
    private static final String DIRECTORY_PREFIX = "lindquaver-";
    /** The lock file of a private directory: locked by its process while it lives. */
    private static final String LOCK_FILE = ".owner.lock";
    /** The lock of this process's directory, held until the process ends. */
    private static FileLock ownerLock;

    static {
        loadLibrary();
        if (!Files.exists(DEFAULT_MODEL) && hasResource("models/" + SHIPPED_MODELS[0])) {
            Path models = extractModels();
            if (models != null) {
                useShippedModels(models.toString());
            }
        }
        try {
            Runtime.getRuntime().addShutdownHook(new Thread(Lindquaver::endRunsForExit, "lindquaver-exit"));
        } catch (IllegalStateException alreadyExiting) {
            // Loaded during the exit itself: no run has started that a hook could end.
        }
    }

    private Lindquaver() {
    }

    /**
     * Runs the camera preview with tracking on the calling thread until the
     * user presses ESC in the window or closes it, a --video file ends, or
     * {@link #stop} is called.
     *
     * @param args command-line style options, as for the brovik program
     * @return 0 after ESC, the end of the video, stop() or when the virtual
     *     machine exits, 1 usage text or unusable options, 2 camera or video cannot
     *     be set up, 3 a model file could not be read, 4 a run is already
     *     active, 5 an internal error, 6 the landmarks file could not be
     *     written, 8 the video could not be read to its end
     */
    public static native int init(String[] args);

    /**
     * The current landmarks, element i holding {x, y} of landmark i in pixels
     * of the processed frame (after the scaling of {@code -s}). Never waits
     * for a frame. An array of length 0 when no model has been loaded yet;
     * null when the virtual machine ran out of memory. With several faces
     * tracked, those of the face with the lowest id.
     */
    public static native double[][] getFacePoints();

    /**
     * The ids of the faces tracked in the latest processed frame, ascending;
     * an array of length 0 when it tracked none (and before the first frame).
     * With {@code --faces} above 1 up to that many faces are tracked at once;
     * an id stays with its face for as long as the face is tracked, and a
     * face lost and found again, or another person, gets a new one (ids count
     * up from 0 in a run and are never reused in it). Never waits for a
     * frame; null when the virtual machine ran out of memory.
     */
    public static native int[] getFaceIds();

    /**
     * The landmarks of the face with this id in the latest processed frame,
     * as {@link #getFacePoints()} gives them; an array of length 0 when that
     * frame has no face with this id. Never waits for a frame; null when the
     * virtual machine ran out of memory.
     */
    public static double[][] getFacePoints(int faceId) {
        return facePointsOf(faceId);
    }

    /**
     * The head pose of the face with this id in the latest processed frame,
     * as {@link #getHeadPose()} gives it; an array of length 0 when that frame
     * has no face with this id. Never waits for a frame; null when the
     * virtual machine ran out of memory.
     */
    public static double[] getHeadPose(int faceId) {
        return headPoseOf(faceId);
    }

    /**
     * Asks the running loop to detect the face afresh from the next frame on;
     * with no run active, the next frame passed with {@link #trackFrame}
     * starts from a detection. A request is never remembered for a later
     * {@code init}.
     */
    public static native void redetect();

    /**
     * Ends the active run from any thread: the {@code init} that runs it
     * returns 0 within 200 ms (camera or video, window or not). With no run
     * active nothing happens, and nothing is remembered for a later run.
     */
    public static native void stop();

    /**
     * Whether the latest processed frame (of the active or last run, or the
     * latest {@link #trackFrame}) was tracked (with several faces: whether it
     * tracked any). False before the first frame.
     */
    public static native boolean isTracked();

    /**
     * The 0-based index of the latest processed frame of the active or last
     * run (or of the latest {@link #trackFrame} in its sequence); -1 before
     * the first.
     */
    public static native long getFrameNumber();

    /**
     * The head pose of the latest tracked frame: {pitchDegrees, yawDegrees,
     * rollDegrees, scale, x, y}, the translation in pixels of the processed
     * frame. Never waits for a frame; six finite numbers, all zero before
     * the first tracked frame of the run. The README shows the axes and
     * signs. With several faces tracked, that of the face with the lowest
     * id. Null when the virtual machine ran out of memory.
     */
    public static native double[] getHeadPose();

    /**
     * Tracks one frame that the host passes itself, as the next frame of a
     * sequence, with the model files, {@code -d}, {@code --check},
     * {@code --faces} and {@code --detector} of the latest {@code init} (the
     * defaults before one). Afterwards
     * {@link #getFacePoints}, {@link #isTracked}, {@link #getFrameNumber} and
     * {@link #getHeadPose} describe this frame. A run started since the last
     * frame, or other files or settings, start a new sequence (frame 0, from
     * a detection).
     *
     * @param pixels height rows of width pixels, top row first, each pixel
     *     channels bytes: 1 grey, 3 blue-green-red, 4 blue-green-red-alpha
     * @return 0 tracked, -1 not tracked, 1 the sizes do not describe the
     *     bytes (pixels null, or a frame above 4096x4096 pixels), 3 the model files could
     *     not be read, 4 a run is active (init is running) or the virtual
     *     machine is exiting, 5 an internal error
     */
    public static native int trackFrame(byte[] pixels, int width, int height, int channels);

    // Natives of their own names: the virtual machine binds a native method
    // to the export without the argument signature first, which is that of
    // the overload without an argument.
    private static native double[][] facePointsOf(int faceId);

    private static native double[] headPoseOf(int faceId);

    /** Model files for the default paths where ./lib/face2.tracker.data does not exist. */
    private static native void useShippedModels(String directory);

    private static void loadLibrary() {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
            return;
        }
        try {
            System.loadLibrary("lindquaver");
        } catch (UnsatisfiedLinkError notFound) {
            if (!isLinuxX86_64() || !hasResource(SHIPPED_LIBRARY)) {
                throw notFound;
            }
            Path library;
            try {
                library = extract(SHIPPED_LIBRARY, "liblindquaver.so");
            } catch (IOException failed) {
                UnsatisfiedLinkError error = new UnsatisfiedLinkError(
                        "liblindquaver.so is not on java.library.path and could not be taken from the jar: " + failed);
                error.addSuppressed(notFound);
                throw error;
            }
            try {
                System.load(library.toString());
            } finally {
                // Loaded (or not loadable): the file itself is not needed any more.
                try {
                    Files.deleteIfExists(library);
                } catch (IOException ignored) {
                    // removed at exit
                }
            }
        }
    }

    /** The directory of the copied model files, or null when they could not be copied. */
    private static Path extractModels() {
        try {
            for (String name : SHIPPED_MODELS) {
                extract("models/" + name, name);
            }
            return privateDirectory();
        } catch (IOException failed) {
            // The defaults stay; a run then reports the files it cannot read.
            System.err.println("lindquaver: the model files of the jar could not be copied: " + failed);
            return null;
        }
    }

    private static boolean isLinuxX86_64() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        return os.startsWith("linux") && (arch.equals("amd64") || arch.equals("x86_64"));
    }

    private static boolean hasResource(String name) {
        return Lindquaver.class.getResource(RESOURCES + name) != null;
    }

    /** Copies a resource of the jar into the private directory; the copy is removed at exit. */
    private static Path extract(String resource, String fileName) throws IOException {
        Path target = privateDirectory().resolve(fileName);
        try (InputStream in = Lindquaver.class.getResourceAsStream(RESOURCES + resource)) {
            if (in == null) {
                throw new IOException("the jar has no " + resource);
            }
            target.toFile().deleteOnExit();
            Files.copy(in, target); // a new file: the directory is fresh and ours alone
        }
        return target;
    }

    /**
     * A new directory with a random name in java.io.tmpdir, created with
     * owner-only permissions in one step, so that no other user can place or
     * swap files in it.
     */
    private static synchronized Path privateDirectory() throws IOException {
        if (privateDirectory == null) {
            Path temporary = Paths.get(System.getProperty("java.io.tmpdir"));
            removeDirectoriesOfEndedProcesses(temporary);
            Path directory = Files.createTempDirectory(temporary, DIRECTORY_PREFIX,
                    PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            // Registered first, so removed last, after the files in it.
            directory.toFile().deleteOnExit();
            ownerLock = lockAsOwner(directory);
            privateDirectory = directory;
        }
        return privateDirectory;
    }

    /**
     * Locks the directory's lock file for this process. The file is locked
     * under another name and then renamed, so that a lock file under its
     * own name is always locked while its process lives.
     */
    private static FileLock lockAsOwner(Path directory) throws IOException {
        Path taking = directory.resolve(LOCK_FILE + ".new");
        FileChannel channel = FileChannel.open(taking, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE,
                LinkOption.NOFOLLOW_LINKS);
        FileLock lock = channel.lock();
        Path lockFile = directory.resolve(LOCK_FILE);
        Files.move(taking, lockFile, StandardCopyOption.ATOMIC_MOVE);
        lockFile.toFile().deleteOnExit();
        return lock;
    }

    /** The names of the files a private directory may hold. */
    private static Set<String> privateFileNames() {
        Set<String> names = new HashSet<>(Set.of(SHIPPED_MODELS));
        names.add("liblindquaver.so");
        names.add(LOCK_FILE);
        names.add(LOCK_FILE + ".new");
        return names;
    }

    /**
     * Removes the private directories of processes that have ended without
     * removing theirs. A directory is removed only when it is provably one
     * of them: a directory itself (no link), owned by this user and readable
     * by the owner only, named as this class names them, holding a lock
     * file (no link) that nobody holds locked, and nothing but the files
     * this class puts there. Anything else is left as it is.
     */
    private static void removeDirectoriesOfEndedProcesses(Path temporary) {
        Set<String> ours = privateFileNames();
        Set<PosixFilePermission> ownerOnly = EnumSet.of(PosixFilePermission.OWNER_READ,
                PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE);
        String user = System.getProperty("user.name");
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(temporary, DIRECTORY_PREFIX + "*")) {
            for (Path directory : entries) {
                try {
                    PosixFileAttributes attributes = Files.readAttributes(directory, PosixFileAttributes.class,
                            LinkOption.NOFOLLOW_LINKS);
                    if (!attributes.isDirectory() || !attributes.permissions().equals(ownerOnly)
                            || !attributes.owner().getName().equals(user)) {
                        continue;
                    }
                    removeIfOwnerEnded(directory, ours);
                } catch (IOException | RuntimeException unreadable) {
                    // not provably ours: left
                }
            }
        } catch (IOException | RuntimeException unlisted) {
            // the temporary directory cannot be listed: nothing is removed
        }
    }

    private static void removeIfOwnerEnded(Path directory, Set<String> ours) throws IOException {
        Path lockFile = directory.resolve(LOCK_FILE);
        if (!Files.isRegularFile(lockFile, LinkOption.NOFOLLOW_LINKS)) {
            return;
        }
        Set<Path> files = new HashSet<>();
        try (DirectoryStream<Path> contents = Files.newDirectoryStream(directory)) {
            for (Path file : contents) {
                if (!ours.contains(file.getFileName().toString())
                        || !Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) {
                    return; // something this class does not put there
                }
                files.add(file);
            }
        }
        try (FileChannel channel = FileChannel.open(lockFile, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS)) {
            FileLock lock;
            try {
                lock = channel.tryLock();
            } catch (OverlappingFileLockException heldHere) {
                return; // this virtual machine holds it (another copy of the class)
            }
            if (lock == null) {
                return; // its process lives
            }
            // The owner has ended; while the lock is held, no other process removes it.
            for (Path file : files) {
                if (!file.equals(lockFile)) {
                    Files.deleteIfExists(file);
                }
            }
            Files.deleteIfExists(lockFile);
            Files.deleteIfExists(directory);
        }
    }

    /** The shutdown hook: ends the active run and every later one, and waits until it has ended. */
    private static native void endRunsForExit();
}

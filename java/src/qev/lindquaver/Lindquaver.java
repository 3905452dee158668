package qev.lindquaver;

/**
 * Face landmark tracking in a camera preview, run by the native library
 * "lindquaver".
 *
 * <p>The library is loaded from the path in the system property
 * {@code lindquaver.library} when it is set (an absolute path to
 * liblindquaver.so), otherwise by {@code System.loadLibrary("lindquaver")}
 * from {@code java.library.path}.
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

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("lindquaver");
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
     * user presses ESC in the window (or a --video file ends).
     *
     * @param args command-line style options, as for the brovik program
     * @return 0 after ESC, the end of the video or when the virtual machine
     *     exits, 1 usage text or unusable options, 2 camera or video cannot
     *     be set up, 3 a model file could not be read, 4 a run is already
     *     active, 5 an internal error, 6 the landmarks file could not be
     *     written
     */
    public static native int init(String[] args);

    /**
     * The current landmarks, element i holding {x, y} of landmark i in pixels
     * of the processed frame. Never waits for a frame. An array of length 0
     * when no model has been loaded yet; null when the virtual machine ran out
     * of memory.
     */
    public static native double[][] getFacePoints();

    /** Asks the running loop to detect the face afresh from the next frame on. */
    public static native void redetect();

    /** The shutdown hook: ends the active run and every later one, and waits until it has ended. */
    private static native void endRunsForExit();
}

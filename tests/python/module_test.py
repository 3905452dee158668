"""The Python module lindquaver on Debian's Python: the landmarks of
Tracker.track over a shared video against brovik's landmarks file, every bad
input raising its exception, the model files' errors with brovik's text,
the ids of a one-face sequence, frames of any strides, the GIL released
while a frame is tracked, and resident memory flat over a loop.

usage: /usr/bin/python3 module_test.py PACKAGE_PARENT BROVIK DATA_DIR WORK_DIR
(LQ_PY_MEMORY_FRAMES sets the loop's frame count, 1000 by default;
LQ_PY_EQUALITY_VIDEOS the videos under DATA_DIR held against brovik,
video/face-d0.mp4 by default)
"""
import csv
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PACKAGE_PARENT = BROVIK = DATA = WORK = None
VIDEO = 'video/face-d0.mp4'


def video_frames(path):
    capture = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            return frames
        frames.append(frame)


def shipped_files():
    """brovik's model options for the files shipped with the module (an
    option counts at its first occurrence: these come last)."""
    return ['-m', os.path.join(lindquaver.model_dir, 'face2.tracker.data'),
            '-c', os.path.join(lindquaver.model_dir, 'face.con.data'),
            '-t', os.path.join(lindquaver.model_dir, 'face.tri.data')]


def brovik_landmarks(video, extra):
    """{frame: (68 x 2 points, 6 pose values) or None} of brovik --video ... --landmarks --pose."""
    out = os.path.join(WORK, 'brovik-%d.csv' % os.getpid())
    subprocess.run([BROVIK, '--video', video, '--nodisplay', '--landmarks', out, '--pose'] + extra + shipped_files(),
                   check=True,
                   stdout=subprocess.DEVNULL, cwd=WORK)
    rows = {}
    with open(out) as f:
        reader = csv.reader(f)
        next(reader)
        for r in reader:
            rows[int(r[0])] = ((np.array(r[2:138], float).reshape(68, 2), np.array(r[138:144], float))
                               if r[1] == 'tracked' else None)
    return rows


def brovik_model_error(flag, path):
    """The reader's line brovik prints for a model file it cannot read."""
    run = subprocess.run([BROVIK, flag, path, '--nodisplay', '--video', 'none.mp4'] + shipped_files(),
                         stdout=subprocess.PIPE,
                         text=True, cwd=WORK)
    assert run.returncode == 3, run.stdout
    return run.stdout.splitlines()[0]


def resident_bytes():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')


class Module(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.video = os.path.join(DATA, VIDEO)
        cls.frames = video_frames(cls.video)
        assert len(cls.frames) > 50, cls.video

    def test_version_and_help(self):
        self.assertRegex(lindquaver.__version__, r'^\d+\.\d+\.\d+$')
        for name in ('face2.tracker.data', 'face.con.data', 'face.tri.data'):
            self.assertTrue(os.path.isfile(os.path.join(lindquaver.model_dir, name)), name)
        doc = lindquaver.Tracker.__doc__
        for words in ('model=None', 'check=False', 'faces=1', 'detector="hog"', 'lindquaver.ModelError',
                      'releases the GIL'):
            self.assertIn(words, doc)
        self.assertIn('VideoCapture.read()', lindquaver.Tracker.track.__doc__)
        self.assertIn('score', lindquaver.Face.__doc__)

    def test_landmarks_equal_brovik_on_a_shared_video(self):
        videos = os.environ.get('LQ_PY_EQUALITY_VIDEOS', VIDEO).split()
        for video, check in [(v, c) for v in videos for c in (False, True)]:
            with self.subTest(video=video, check=check):
                path = os.path.join(DATA, video)
                frames = self.frames if video == VIDEO else video_frames(path)
                expected = brovik_landmarks(path, ['--check'] if check else [])
                self.assertEqual(len(expected), len(frames))
                tracker = lindquaver.Tracker(check=check)
                points_off, pose_off = [], []
                for k, frame in enumerate(frames):
                    faces = tracker.track(frame)
                    self.assertEqual(len(faces), 0 if expected[k] is None else 1, 'frame %d' % k)
                    if faces:
                        points, pose = expected[k]
                        self.assertEqual(faces[0].points.shape, (68, 2))
                        self.assertEqual(faces[0].points.dtype, np.float64)
                        points_off.append(np.abs(faces[0].points - points))
                        pose_off.append(np.abs(np.array(faces[0].pose) - pose))
                        if check:
                            self.assertGreater(faces[0].score, 0.0)
                        elif faces[0].score is not None:
                            # Without the check a fit is scored only where the
                            # tracker has the checker judge it (a start, a
                            # confirmation); a tracked one was accepted.
                            self.assertGreater(faces[0].score, 0.0)
                self.assertGreater(len(points_off), len(frames) // 2)
                print('\n%s%s: %d of %d frames tracked by both, coordinates off by %.6f px on average, '
                      'at most %.6f; pose values at most %.6f' % (
                          video, ' --check' if check else '', len(points_off), len(frames),
                          np.mean(points_off), np.max(points_off), np.max(pose_off)), file=sys.stderr)
                # The same numbers: brovik writes three decimals.
                self.assertLessEqual(max(np.max(points_off), np.max(pose_off)), 0.0005 + 1e-9)

    def test_bad_frames_raise_and_the_tracker_goes_on(self):
        frame = self.frames[0]
        cases = [
            ('None', None, TypeError),
            ('a list', frame.tolist()[:2], TypeError),
            ('bytes', frame.tobytes(), TypeError),
            ('float32', frame.astype(np.float32), TypeError),
            ('uint16', frame.astype(np.uint16), TypeError),
            ('bool', frame > 0, TypeError),
            ('2 channels', frame[:, :, :2], ValueError),
            ('4 channels', np.dstack([frame, frame[:, :, :1]]), ValueError),
            ('1 dimension', frame.reshape(-1), ValueError),
            ('4 dimensions', frame[None], ValueError),
            ('no rows', frame[:0], ValueError),
            ('no columns', frame[:, :0], ValueError),
            ('above 4096x4096', np.zeros((4097, 4096), np.uint8), ValueError),
        ]
        tracker = lindquaver.Tracker()
        for name, bad, error in cases:
            with self.subTest(name):
                with self.assertRaises(error) as raised:
                    tracker.track(bad)
                self.assertIn('Tracker.track: the frame', str(raised.exception))
        # A refused frame is none of the sequence; the largest frame is taken.
        self.assertEqual([f.id for f in tracker.track(frame)], [0])
        self.assertEqual(tracker.track(np.zeros((4096, 4096), np.uint8)), [])

    def test_arguments_and_model_files(self):
        for kwargs, error in [({'faces': 0}, ValueError), ({'faces': 9}, ValueError), ({'faces': 10**6}, ValueError),
                              ({'faces': 2**32 + 1}, ValueError), ({'faces': 10**20}, ValueError),
                              ({'faces': -10**20}, ValueError), ({'faces': '1'}, TypeError),
                              ({'faces': 1.0}, TypeError), ({'faces': True}, TypeError),
                              ({'detector': 'dlib'}, ValueError), ({'model': 3}, TypeError),
                              ({'check': 'yes'}, TypeError)]:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(error) as raised:
                    lindquaver.Tracker(**kwargs)
                self.assertIn(next(iter(kwargs)), str(raised.exception))
        self.assertEqual([lindquaver.Tracker(faces=n).faces for n in (1, 8)], [1, 8])
        with tempfile.TemporaryDirectory() as d:
            malformed = os.path.join(d, 'malformed.data')
            with open(malformed, 'w') as f:
                f.write('garbage\n')
            for flag, name in (('-m', 'model'), ('-c', 'con'), ('-t', 'tri')):
                for path in (os.path.join(d, 'missing.data'), malformed, d):
                    with self.subTest(file=name, path=path):
                        with self.assertRaises(lindquaver.ModelError) as raised:
                            lindquaver.Tracker(**{name: path})
                        self.assertIsInstance(raised.exception, OSError)
                        self.assertEqual(str(raised.exception), brovik_model_error(flag, path))
        # Paths as os.PathLike, and the shipped files named explicitly.
        import pathlib
        shipped = pathlib.Path(lindquaver.model_dir)
        tracker = lindquaver.Tracker(shipped / 'face2.tracker.data', shipped / 'face.con.data',
                                     str(shipped / 'face.tri.data'), detector='cascade')
        self.assertEqual((tracker.faces, tracker.check, tracker.detector), (1, False, 'cascade'))

    def test_ids_count_tracks_and_reset_starts_again(self):
        # With the check, a blank frame is not tracked (without it, the fit
        # may hold on to it until the next confirmation).
        blank = np.full_like(self.frames[0], 90)
        tracker = lindquaver.Tracker(check=True)
        ids = []
        for frame in self.frames[:10] + [blank] * 3 + self.frames[:10]:
            ids.append([f.id for f in tracker.track(frame)])
        self.assertEqual(ids[:10], [[0]] * 10)
        self.assertEqual(ids[10:13], [[]] * 3)
        self.assertEqual(ids[13:], [[1]] * 10)
        # A frame of another size starts a new sequence, as reset() does.
        self.assertEqual([f.id for f in tracker.track(cv2.resize(self.frames[0], (400, 400)))], [0])
        self.assertEqual([f.id for f in tracker.track(self.frames[0])], [0])
        tracker.track(blank)
        self.assertEqual([f.id for f in tracker.track(self.frames[0])], [1])
        tracker.reset()
        self.assertEqual([f.id for f in tracker.track(self.frames[0])], [0])

    def test_several_faces(self):
        tracker = lindquaver.Tracker(faces=2, check=True)
        self.assertEqual(tracker.faces, 2)
        # Two frames of the video side by side: at most two faces, each its
        # own id and its points on its own half.
        width = self.frames[0].shape[1]
        seen = []
        for frame in self.frames[:30]:
            faces = tracker.track(np.hstack([frame, frame[:, ::-1]]))
            self.assertLessEqual(len(faces), 2)
            self.assertEqual([f.id for f in faces], sorted({f.id for f in faces}))  # distinct, ascending
            for f in faces:
                self.assertEqual(f.points.shape, (68, 2))
            seen.append(sorted(f.points[:, 0].mean() < width for f in faces))
        self.assertIn([False, True], seen[10:])

    def test_frames_of_any_layout_track_alike(self):
        bgr = self.frames[0]
        grey = cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)
        wide = np.zeros((bgr.shape[0], bgr.shape[1] + 7, 3), np.uint8)
        wide[:, 3:-4] = bgr
        planar = np.ascontiguousarray(bgr.transpose(2, 0, 1))
        upside = np.ascontiguousarray(bgr[::-1])
        layouts = {
            'grey': grey,
            'grey H x W x 1': grey[:, :, None],
            'rows of a wider picture': wide[:, 3:-4],
            'Fortran order': np.asfortranarray(bgr),
            'planes': planar.transpose(1, 2, 0),
            'every other pixel of a doubled picture': cv2.resize(bgr, None, fx=2, fy=1,
                                                                 interpolation=cv2.INTER_NEAREST)[:, ::2],
            'rows from the bottom': upside[::-1],
            'read-only': np.frombuffer(bgr.tobytes(), np.uint8).reshape(bgr.shape),
        }
        reference = lindquaver.Tracker().track(bgr)
        self.assertEqual(len(reference), 1)
        for name, frame in layouts.items():
            with self.subTest(name):
                faces = lindquaver.Tracker().track(frame)
                self.assertEqual(len(faces), 1)
                np.testing.assert_array_equal(faces[0].points, reference[0].points)
                self.assertEqual(faces[0].pose, reference[0].pose)

    def test_track_releases_the_gil(self):
        # While one call tracks a large frame on another thread, this thread
        # keeps running Python: no pause in it as long as the call.
        frame = cv2.resize(self.frames[0], (4096, 4096))
        tracker = lindquaver.Tracker()
        tracker.track(frame)
        best = None
        for attempt in range(3):
            stamps, took = [], []

            def work():
                start = time.perf_counter()
                tracker.track(frame)
                took.append(time.perf_counter() - start)

            worker = threading.Thread(target=work)
            worker.start()
            while worker.is_alive():
                stamps.append(time.perf_counter())
            worker.join()
            pause = max(np.diff(stamps)) if len(stamps) > 1 else float('inf')
            ratio = pause / took[0]
            best = ratio if best is None else min(best, ratio)
            if best < 0.5:
                break
        self.assertLess(best, 0.5, 'the longest pause of this thread over the call\'s time')

    def test_resident_memory_stays_flat(self):
        frames = int(os.environ.get('LQ_PY_MEMORY_FRAMES', '1000'))
        # Faces, losses and detections: the video, then blank frames.
        blank = np.full_like(self.frames[0], 90)
        cycle = self.frames + [blank] * 10
        tracker = lindquaver.Tracker(check=True)
        after_100 = peak = 0
        for k in range(frames):
            tracker.track(cycle[k % len(cycle)])
            if k == 99:
                after_100 = resident_bytes()
            elif k > 99:
                peak = max(peak, resident_bytes())
        growth = peak - after_100
        print('\nresident memory over %d frames: %.1f MB after 100, at most %.2f MB more' % (
            frames, after_100 / 1e6, growth / 1e6), file=sys.stderr)
        self.assertLess(growth, 5e6)


if __name__ == '__main__':
    PACKAGE_PARENT, BROVIK, DATA, WORK = (os.path.abspath(a) for a in sys.argv[1:5])
    try:
        import cv2
        import numpy as np
    except ImportError as missing:
        print("SKIPPED: Debian's python3-opencv and python3-numpy are needed (%s)" % missing)
        sys.exit(77)
    if not os.path.isfile(os.path.join(DATA, VIDEO)):
        print('SKIPPED: no shared video at %s' % os.path.join(DATA, VIDEO))
        sys.exit(77)
    sys.path.insert(0, PACKAGE_PARENT)
    import lindquaver
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)

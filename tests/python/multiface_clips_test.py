"""The multi-face clip maker: its gt-faces.txt read as a plain reader does
(tokens, one line per frame and face), the statuses against the points, a
face that leaves coming back under its identity, and the frames themselves.

usage: /usr/bin/python3 multiface_clips_test.py MAKER FACES_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

try:
    import cv2
    import numpy as np
except ImportError as missing:
    print('SKIPPED: Debian\'s python3-opencv and python3-numpy are needed (%s)' % missing)
    sys.exit(77)

MAKER = FACES = None


def read_gt(path):
    with open(path) as f:
        lines = [l.rstrip('\n') for l in f if not l.startswith('#')]
    header = {}
    faces = {}
    rows = []
    for line in lines:
        tokens = line.split(' ')
        if tokens[0] == 'face':
            faces[int(tokens[1])] = tokens[2]
        elif tokens[0].isdigit():
            rows.append(tokens)
        else:
            header[tokens[0]] = tokens[1:]
    return header, faces, rows


class MultiFaceClips(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        # Two folders of links, as the data script passes them.
        names = sorted(n[:-4] for n in os.listdir(FACES) if n.endswith('.pts'))[:6]
        cls.dirs = []
        for set_name, part in (('one', names[:3]), ('two', names[3:])):
            d = os.path.join(cls.work.name, set_name)
            os.makedirs(d)
            for n in part:
                for ext in ('.jpg', '.pts'):
                    os.symlink(os.path.join(FACES, n + ext), os.path.join(d, n + ext))
            cls.dirs.append(d)
        cls.out = os.path.join(cls.work.name, 'clips')
        subprocess.run([sys.executable, MAKER, cls.out] + cls.dirs + ['--clips-per-count', '1', '--frames', '40,30'],
                       check=True, stdout=subprocess.DEVNULL)
        cls.clips = sorted(os.listdir(cls.out))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_a_clip_for_each_face_count(self):
        self.assertEqual(self.clips, ['faces2-0', 'faces3-0', 'faces4-0'])

    def test_header_and_one_line_per_frame_and_face(self):
        for clip in self.clips:
            header, faces, rows = read_gt(os.path.join(self.out, clip, 'gt-faces.txt'))
            self.assertEqual(header['lindquaver-multiface-gt'], ['1'])
            self.assertEqual(header['size'], ['960', '540'])
            frames = int(header['frames'][0])
            count = int(header['faces'][0])
            self.assertEqual(header['faces'][1], '68')
            self.assertEqual(count, int(clip[5]))
            self.assertEqual(sorted(faces), list(range(count)))
            # Faces are named SET/NAME, each face once.
            self.assertEqual(len(set(faces.values())), count)
            self.assertTrue(all(v.split('/')[0] in ('one', 'two') for v in faces.values()))
            self.assertEqual([(int(r[0]), int(r[1])) for r in rows],
                             [(f, k) for f in range(frames) for k in range(count)])
            jpgs = sorted(n for n in os.listdir(os.path.join(self.out, clip)) if n.endswith('.jpg'))
            self.assertEqual(jpgs, ['%04d.jpg' % f for f in range(frames)])
            self.assertEqual(cv2.imread(os.path.join(self.out, clip, jpgs[-1])).shape, (540, 960, 3))

    def test_status_says_where_the_points_are(self):
        for clip in self.clips:
            _, _, rows = read_gt(os.path.join(self.out, clip, 'gt-faces.txt'))
            for r in rows:
                if r[2] == 'out':
                    self.assertEqual(len(r), 3)
                    continue
                p = np.array(r[3:], float).reshape(68, 2)
                inside = (p[:, 0] >= 0) & (p[:, 0] <= 959) & (p[:, 1] >= 0) & (p[:, 1] <= 539)
                self.assertEqual(r[2], 'in' if inside.all() else 'partial', (clip, r[:2]))

    def test_a_face_leaves_and_comes_back_in_the_even_clips(self):
        for clip, leaves in (('faces2-0', True), ('faces3-0', False), ('faces4-0', True)):
            _, faces, rows = read_gt(os.path.join(self.out, clip, 'gt-faces.txt'))
            for k in faces:
                statuses = [r[2] for r in rows if int(r[1]) == k]
                gone = 'out' in statuses
                if gone:
                    first_out = statuses.index('out')
                    self.assertEqual(statuses[0], 'in')
                    self.assertIn('in', statuses[first_out:], (clip, k))
                if not leaves:
                    self.assertFalse(gone, (clip, k))
            self.assertEqual(sum('out' in [r[2] for r in rows if int(r[1]) == k] for k in faces),
                             1 if leaves else 0, clip)

    def test_the_points_lie_on_the_faces(self):
        # Where the ground truth puts a face, the frame shows one: its box
        # holds far more detail than the calm background away from all faces.
        for clip in self.clips:
            _, _, rows = read_gt(os.path.join(self.out, clip, 'gt-faces.txt'))
            frame = cv2.imread(os.path.join(self.out, clip, '0010.jpg'), cv2.IMREAD_GRAYSCALE).astype(float)
            detail = np.abs(np.diff(frame, axis=1))
            background = np.ones(detail.shape, bool)
            boxes = []
            for r in rows:
                if int(r[0]) == 10 and r[2] == 'in':
                    p = np.array(r[3:], float).reshape(68, 2)
                    (x0, y0), (x1, y1) = p.min(0), p.max(0)
                    boxes.append((int(x0), int(y0), int(x1), int(y1)))
                    w, h = x1 - x0, y1 - y0
                    background[max(0, int(y0 - h)):int(y1 + h), max(0, int(x0 - w)):int(x1 + w)] = False
            self.assertTrue(boxes)
            calm = detail[background].mean()
            for x0, y0, x1, y1 in boxes:
                self.assertGreater(detail[y0:y1, x0:x1].mean(), 4 * calm, clip)


if __name__ == '__main__':
    MAKER, FACES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.path.isdir(FACES):
        print('SKIPPED: no shared faces at %s' % FACES)
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)

#!/usr/bin/python3
"""Clips of several moving faces in one 960x540 picture, with exact ground truth.

usage: make_multiface_clips.py OUT_DIR FACES_DIR [FACES_DIR ...]
           [--clips-per-count N] [--frames A,B,...] [--seed S]

Each FACES_DIR holds annotated faces (NAME.jpg beside NAME.pts, or links to
them; give folders of validation faces only). Faces are named SET/NAME after
their folder's base name. For each face count 2, 3 and 4 the maker writes N
clips (5 by default) OUT_DIR/faces{K}-{I}/ with the frames %04d.jpg and
gt-faces.txt. Faces are drawn from all folders together without repeats (as
long as there are enough). Every other clip, one face leaves the picture
through its nearest edge and comes back.

Each face is cut from its photo with a soft oval around its landmarks (so
the photo's edges and any neighbour in it stay out) and moves on its own
smooth path: translation, in-plane rotation (up to 15 degrees), scale, and a
sudden jump at two thirds of the clip, as a fast head movement. Its size,
the longer side of its landmarks' box, stays within 90 to 200 px. The ovals
of two faces never overlap in any frame, so no face hides another. The
background is calm: a mean colour with low-frequency noise.

gt-faces.txt (plain text, tokens separated by single spaces, '#' lines are
comments):

    lindquaver-multiface-gt 1
    size 960 540
    frames F
    faces K 68
    face 0 SET/NAME              (K lines: ground-truth identity and its photo)
    ...
    FRAME FACE in x0 y0 ... x67 y67        (every landmark inside the picture)
    FRAME FACE partial x0 y0 ... x67 y67   (some inside, some outside)
    FRAME FACE out                         (no landmark inside the picture)

After the header there is one line for every frame and face, frame by frame
(0..F-1), faces in identity order (0..K-1). Coordinates are pixels of the
frame, origin at the top-left corner of its top-left pixel, the convention
of the .pts files (warpAffine maps pixel centres to pixel centres, as the
annotation does); points of a partial face may lie outside the picture.
"Inside" means 0 <= x <= W-1 and 0 <= y <= H-1.
"""
import argparse
import os
import sys

import cv2
import numpy as np

WIDTH, HEIGHT = 960, 540
FACE_COUNTS = (2, 3, 4)
MIN_SIZE, MAX_SIZE = 90.0, 200.0  # longer side of the landmarks' box, pixels
OVAL_GROWTH = (1.30, 1.45)        # the cut-out oval around the landmarks' box (x, y)
OVAL_LIFT = 0.12                  # the oval's centre above the box's, in box heights (forehead)
GAP = 8.0                         # least distance between two faces' ovals' boxes


def read_pts(path):
    points = []
    for line in open(path):
        fields = line.split()
        if len(fields) == 2:
            try:
                points.append((float(fields[0]), float(fields[1])))
            except ValueError:
                pass
    return np.array(points)


class Face:
    """A face cut from its photo: the photo, its landmarks, the oval's mask."""

    def __init__(self, faces_dir, name):
        self.name = os.path.basename(os.path.normpath(faces_dir)) + '/' + name
        self.image = cv2.imread(os.path.join(faces_dir, name + '.jpg'))
        if self.image is None:
            raise SystemExit('make_multiface_clips: cannot read %s.jpg in %s' % (name, faces_dir))
        self.points = read_pts(os.path.join(faces_dir, name + '.pts'))
        if self.points.shape != (68, 2):
            raise SystemExit('make_multiface_clips: %s.pts has not 68 points' % name)
        low, high = self.points.min(0), self.points.max(0)
        box = high - low
        self.side = float(box.max())
        self.centre = (low + high) / 2 - np.array([0.0, OVAL_LIFT * box[1]])
        self.radii = box * np.array(OVAL_GROWTH) / 2
        mask = np.zeros(self.image.shape[:2], np.float32)
        cv2.ellipse(mask, ((float(self.centre[0]), float(self.centre[1])),
                           (float(2 * self.radii[0]), float(2 * self.radii[1])), 0.0), 1.0, -1, cv2.LINE_AA)
        # A soft edge of about a tenth of the face, so no hard seam draws a contour.
        soft = max(3, int(self.side * 0.05)) | 1
        self.mask = cv2.GaussianBlur(mask, (0, 0), soft / 2.0)

    def oval_corners(self, transform):
        """The oval's box corners under a 2x3 transform (for the overlap check)."""
        c, r = self.centre, self.radii
        corners = np.array([[c[0] - r[0], c[1] - r[1]], [c[0] + r[0], c[1] - r[1]],
                            [c[0] + r[0], c[1] + r[1]], [c[0] - r[0], c[1] + r[1]]])
        return corners @ transform[:, :2].T + transform[:, 2]


def smooth_step(u):
    u = min(max(u, 0.0), 1.0)
    return 0.5 - 0.5 * np.cos(np.pi * u)


class Path:
    """One face's motion over a clip: frame -> 2x3 transform of its photo."""

    def __init__(self, rng, face, frames, home, size, leaves):
        self.face, self.frames = face, frames
        self.home = np.array(home, float)
        self.base_scale = size / face.side
        # The scale swings by at most 10% either way, the size stays in bounds.
        self.scale_swing = min(0.10, MAX_SIZE / size - 1.0, 1.0 - MIN_SIZE / size)
        self.amplitude = rng.uniform([20, 12], [55, 30])
        self.phase = rng.uniform(0, 2 * np.pi, 4)
        self.turn = rng.uniform(6, 15)
        self.jump = rng.uniform(-30, 30, 2)
        self.leaves = leaves
        if leaves:
            # Out through the nearest edge, and far enough to be wholly out.
            x, y = self.home
            distances = {(-1, 0): x, (1, 0): WIDTH - x, (0, -1): y, (0, 1): HEIGHT - y}
            self.exit_direction = np.array(min(distances, key=distances.get), float)
            reach = size * max(OVAL_GROWTH) * 1.5
            self.exit_distance = distances[tuple(self.exit_direction.astype(int))] + reach
            start = rng.uniform(0.15, 0.25)
            self.exit_frames = [int(frames * t) for t in (start, start + 0.12, start + 0.30, start + 0.42)]

    def transform(self, f):
        t = f / self.frames
        angle = self.turn * np.sin(2 * np.pi * t + self.phase[0])
        scale = self.base_scale * (1 + self.scale_swing * np.sin(2 * np.pi * 1.5 * t + self.phase[1]))
        position = self.home + self.amplitude * np.array([np.sin(2 * np.pi * t + self.phase[2]),
                                                           np.sin(2 * np.pi * 2 * t + self.phase[3])])
        if f >= 2 * self.frames // 3:
            position = position + self.jump
        if self.leaves:
            a, b, c, d = self.exit_frames
            away = smooth_step((f - a) / (b - a)) if f < c else 1.0 - smooth_step((f - c) / (d - c))
            position = position + away * self.exit_distance * self.exit_direction
        centre = self.face.centre
        m = cv2.getRotationMatrix2D((float(centre[0]), float(centre[1])), angle, scale)
        m[0, 2] += position[0] - centre[0]
        m[1, 2] += position[1] - centre[1]
        return m


def boxes_apart(a, b):
    (ax0, ay0), (ax1, ay1) = a.min(0), a.max(0)
    (bx0, by0), (bx1, by1) = b.min(0), b.max(0)
    return ax1 + GAP < bx0 or bx1 + GAP < ax0 or ay1 + GAP < by0 or by1 + GAP < ay0


def draw_paths(rng, faces, frames, leaving):
    """Paths for the faces whose ovals stay apart in every frame."""
    count = len(faces)
    largest = {2: 185.0, 3: 160.0, 4: 135.0}[count]
    for _ in range(2000):
        paths = []
        for k, face in enumerate(faces):
            size = rng.uniform(MIN_SIZE + 15, largest)
            margin = size * 0.8
            home = rng.uniform([margin, margin], [WIDTH - margin, HEIGHT - margin])
            paths.append(Path(rng, face, frames, home, size, leaves=(k == leaving)))
        ovals = [[p.face.oval_corners(p.transform(f)) for f in range(frames)] for p in paths]
        if all(boxes_apart(ovals[i][f], ovals[j][f])
               for f in range(frames) for i in range(count) for j in range(i + 1, count)):
            return paths
    raise SystemExit('make_multiface_clips: no paths that keep %d faces apart' % count)


def background(rng, faces):
    colour = np.mean([f.image.reshape(-1, 3).mean(0) for f in faces], axis=0)
    noise = cv2.resize(rng.uniform(-40, 40, (6, 10, 3)), (WIDTH, HEIGHT), interpolation=cv2.INTER_CUBIC)
    return np.clip(colour + noise, 0, 255).astype(np.float32)


def status_of(points):
    inside = (points[:, 0] >= 0) & (points[:, 0] <= WIDTH - 1) & (points[:, 1] >= 0) & (points[:, 1] <= HEIGHT - 1)
    return 'in' if inside.all() else ('out' if not inside.any() else 'partial')


def make_clip(rng, faces, frames, leaving, directory):
    paths = draw_paths(rng, faces, frames, leaving)
    back = background(rng, faces)
    os.makedirs(directory, exist_ok=True)
    lines = ['lindquaver-multiface-gt 1', 'size %d %d' % (WIDTH, HEIGHT), 'frames %d' % frames,
             'faces %d 68' % len(faces)]
    lines += ['face %d %s' % (k, face.name) for k, face in enumerate(faces)]
    counts = {'in': 0, 'partial': 0, 'out': 0}
    for f in range(frames):
        picture = back.copy()
        for k, path in enumerate(paths):
            m = path.transform(f)
            face = path.face
            warped = cv2.warpAffine(face.image, m, (WIDTH, HEIGHT), flags=cv2.INTER_LINEAR,
                                    borderMode=cv2.BORDER_CONSTANT).astype(np.float32)
            alpha = cv2.warpAffine(face.mask, m, (WIDTH, HEIGHT), flags=cv2.INTER_LINEAR,
                                   borderMode=cv2.BORDER_CONSTANT)[:, :, None]
            picture = picture * (1 - alpha) + warped * alpha
            points = face.points @ m[:, :2].T + m[:, 2]
            status = status_of(points)
            counts[status] += 1
            line = '%d %d %s' % (f, k, status)
            if status != 'out':
                line += ' ' + ' '.join('%.3f' % v for v in points.reshape(-1))
            lines.append(line)
        cv2.imwrite(os.path.join(directory, '%04d.jpg' % f), np.clip(picture + 0.5, 0, 255).astype(np.uint8),
                    [cv2.IMWRITE_JPEG_QUALITY, 95])
    with open(os.path.join(directory, 'gt-faces.txt'), 'w') as out:
        out.write('\n'.join(lines) + '\n')
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('out')
    parser.add_argument('faces_dirs', nargs='+')
    parser.add_argument('--clips-per-count', type=int, default=5)
    parser.add_argument('--frames', default='150,180,120,200,160',
                        help='frame counts, taken in turn by the clips')
    parser.add_argument('--seed', type=int, default=24)
    args = parser.parse_args()
    frame_counts = [int(v) for v in args.frames.split(',')]

    available = []
    for d in args.faces_dirs:
        names = sorted(n[:-4] for n in os.listdir(d) if n.endswith('.jpg'))
        available += [(d, n) for n in names]
    if len(available) < max(FACE_COUNTS):
        raise SystemExit('make_multiface_clips: need at least %d faces' % max(FACE_COUNTS))
    rng = np.random.default_rng(args.seed)
    order = list(rng.permutation(len(available)))

    clip = 0
    for count in FACE_COUNTS:
        for i in range(args.clips_per_count):
            if len(order) < count:
                # Refilled, the new round starts with faces this clip has not.
                fresh = [j for j in rng.permutation(len(available)) if j not in order]
                order += fresh + [j for j in order if j not in fresh]
            chosen = [available[j] for j in order[:count]]
            del order[:count]
            faces = [Face(d, n) for d, n in chosen]
            frames = frame_counts[clip % len(frame_counts)]
            leaving = int(rng.integers(count)) if clip % 2 == 0 else -1
            name = 'faces%d-%d' % (count, i)
            counts = make_clip(rng, faces, frames, leaving, os.path.join(args.out, name))
            print('%s: %d frames, faces %s%s; face-frames in %d, partial %d, out %d' % (
                name, frames, ' '.join(f.name for f in faces),
                '' if leaving < 0 else ', face %d leaves and comes back' % leaving,
                counts['in'], counts['partial'], counts['out']))
            clip += 1
    print('wrote', clip, 'clips to', args.out)


if __name__ == '__main__':
    main()

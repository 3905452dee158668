"""Scaled copies of the shared videos and of the moving-face clips, for the
measurements at camera sizes above 640x480 (scripts/make-hd-data.sh runs it).

  make-hd-data.py videos VIDEO OUTDIR FRAMES        one file per camera size
  make-hd-data.py clips CLIPSET OUTSET WIDTH HEIGHT  every clip of a set

A frame is scaled so that its height is the camera's and centred on black
(a video) or on its own edge pixels (a clip): the face keeps its share of
the picture's height. The clips' gt.txt is mapped the same way.
"""
import os
import sys

import cv2
import numpy as np

CAMERA_SIZES = [(320, 240), (640, 480), (1280, 720), (1920, 1080), (3840, 2160)]


def place(frame, width, height, border):
    """frame scaled to the camera's height (or width where narrower) and centred."""
    h, w = frame.shape[:2]
    scale = min(height / h, width / w)
    sw, sh = int(round(w * scale)), int(round(h * scale))
    interpolation = cv2.INTER_AREA if scale < 1 else cv2.INTER_CUBIC
    scaled = cv2.resize(frame, (sw, sh), interpolation=interpolation) if scale != 1 else frame
    left, top = (width - sw) // 2, (height - sh) // 2
    out = cv2.copyMakeBorder(scaled, top, height - sh - top, left, width - sw - left, border, value=0)
    # The map from source pixel centres to placed ones.
    sx, sy = sw / w, sh / h
    return out, (sx, sy, left + 0.5 * sx - 0.5, top + 0.5 * sy - 0.5)


def videos(video, outdir, frames):
    os.makedirs(outdir, exist_ok=True)
    name = os.path.splitext(os.path.basename(video))[0]
    for width, height in CAMERA_SIZES:
        capture = cv2.VideoCapture(video)
        rate = capture.get(cv2.CAP_PROP_FPS) or 25.0
        path = os.path.join(outdir, "%s-%dx%d.mp4" % (name, width, height))
        first = os.path.join(outdir, "%s-%dx%d-first.mp4" % (name, width, height))
        writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"avc1"), rate, (width, height))
        one = cv2.VideoWriter(first, cv2.VideoWriter_fourcc(*"avc1"), rate, (width, height))
        if not writer.isOpened() or not one.isOpened():
            sys.exit("make-hd-data: cannot write H.264 to " + path)
        count = 0
        while count < frames:
            ok, frame = capture.read()
            if not ok:
                break
            placed, _ = place(frame, width, height, cv2.BORDER_CONSTANT)
            writer.write(placed)
            if count == 0:
                one.write(placed)
                cv2.imwrite(os.path.join(outdir, "%s-%dx%d-first.png" % (name, width, height)), placed)
            count += 1
        writer.release()
        one.release()
        print("wrote %s (%d frames)" % (path, count))


def clips(clipset, outset, width, height):
    for clip in sorted(os.listdir(clipset)):
        source = os.path.join(clipset, clip)
        if not os.path.isfile(os.path.join(source, "gt.txt")):
            continue
        target = os.path.join(outset, clip)
        os.makedirs(target, exist_ok=True)
        mapping = None
        for picture in sorted(f for f in os.listdir(source) if f.endswith(".jpg")):
            frame = cv2.imread(os.path.join(source, picture))
            placed, mapping = place(frame, width, height, cv2.BORDER_REPLICATE)
            cv2.imwrite(os.path.join(target, picture), placed, [cv2.IMWRITE_JPEG_QUALITY, 95])
        sx, sy, ox, oy = mapping
        with open(os.path.join(source, "gt.txt")) as lines, open(os.path.join(target, "gt.txt"), "w") as out:
            for line in lines:
                values = [float(v) for v in line.split()]
                if not values:
                    out.write(line)
                    continue
                points = np.array(values).reshape(-1, 2)
                points[:, 0] = points[:, 0] * sx + ox
                points[:, 1] = points[:, 1] * sy + oy
                out.write(" ".join("%.3f" % v for v in points.reshape(-1)) + "\n")
    print("wrote %s" % outset)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "videos":
        videos(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) == 6 and sys.argv[1] == "clips":
        clips(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        sys.exit(__doc__)

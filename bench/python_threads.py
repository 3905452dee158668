#!/usr/bin/python3
"""Frames per second of the Python module with one thread and with two, each
thread with its own Tracker on its own video (the GIL is released while a
frame is tracked, so two trackers run in parallel).

usage: PYTHONPATH=build/python taskset -c A,B /usr/bin/python3 bench/python_threads.py VIDEO1 VIDEO2 [ROUNDS]

The videos are decoded first (cut to the shorter one's length) and held in
memory, so only tracking is timed; a job is a tracker tracking its video
ROUNDS times (3 by default), reset() between. One thread runs the two jobs
one after the other, then two threads run one each at once; this repeats
three times, interleaved, and the median frames per second of each is
printed.
"""
import statistics
import sys
import threading
import time

import cv2
import lindquaver


def frames_of(path):
    capture, frames = cv2.VideoCapture(path, cv2.CAP_FFMPEG), []
    while True:
        ok, frame = capture.read()
        if not ok:
            return frames
        frames.append(frame)


def run(tracker, frames, rounds, counts):
    for _ in range(rounds):
        tracker.reset()
        for frame in frames:
            tracker.track(frame)
    counts.append(rounds * len(frames))


def timed(jobs, rounds, threaded):
    counts = []
    if threaded:
        threads = [threading.Thread(target=run, args=(t, f, rounds, counts)) for t, f in jobs]
    else:
        threads = [threading.Thread(target=lambda: [run(t, f, rounds, counts) for t, f in jobs])]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.perf_counter() - start)


def main():
    videos = sys.argv[1:3]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    frames = [frames_of(v) for v in videos]
    length = min(len(f) for f in frames)
    frames = [f[:length] for f in frames]
    trackers = [lindquaver.Tracker(), lindquaver.Tracker()]
    for t, f in zip(trackers, frames):  # warm up: dlib's detector decoded, buffers made
        run(t, f[:20], 1, [])
    one, two = [], []
    for _ in range(3):
        one.append(timed(list(zip(trackers, frames)), rounds, False))
        two.append(timed(list(zip(trackers, frames)), rounds, True))
    a, b = statistics.median(one), statistics.median(two)
    print('one thread %.1f frames/s, two threads %.1f frames/s: %.2f times (runs: %s / %s)' % (
        a, b, b / a, ' '.join('%.1f' % v for v in one), ' '.join('%.1f' % v for v in two)))


if __name__ == '__main__':
    main()

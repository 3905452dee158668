"""Lindquaver's face-landmark tracker: frames in as NumPy arrays, faces out.

    import cv2, lindquaver
    tracker = lindquaver.Tracker()
    video = cv2.VideoCapture("clip.mp4")
    while True:
        ok, frame = video.read()
        if not ok:
            break
        for face in tracker.track(frame):
            print(face.id, face.points.mean(axis=0), face.pose.yaw)

Tracker follows faces from frame to frame; Face is what it gives for one
face in one frame; Pose is a face's head pose; ModelError is raised for a
model file that cannot be read. model_dir is the folder of the model files
shipped with the module, which Tracker() reads by default.
"""
import os as _os

# Before the extension: Tracker() looks the shipped files up here.
model_dir = _os.path.dirname(_os.path.abspath(__file__))

from ._lindquaver import Face, ModelError, Pose, Tracker, __version__  # noqa: E402

__all__ = ["Tracker", "Face", "Pose", "ModelError", "model_dir", "__version__"]

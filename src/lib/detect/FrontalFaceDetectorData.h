#pragma once
// dlib's frontal face detector (dlib::frontal_face_detector) in dlib's plain
// serialised form, as dlib::serialize writes it: the bytes of a source file
// that the build generates with tools/hogdetector from dlib's own shipped
// detector. dlib::deserialize of them gives the detector that
// dlib::get_frontal_face_detector() decodes from its compressed copy.

#include <cstddef>

const unsigned char* frontalFaceDetectorBytes();
std::size_t frontalFaceDetectorSize();

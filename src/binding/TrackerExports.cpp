// Entry points of qev.lindquaver.Lindquaver beside init, getFacePoints and
// redetect: stop, the status and head pose of the latest frame, its faces'
// ids and poses, frames that the host passes itself, and where the jar's
// model files are.
// No C++ exception may leave them: the virtual machine cannot handle one.

#include "FrameFeed.h"
#include "JavaStrings.h"
#include "Options.h"
#include "RunControl.h"
#include "SharedState.h"

#include <jni.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

// A double[6] of the pose, or null when the virtual machine has no memory for it.
jdoubleArray poseArray(JNIEnv* env, const lindquaver::HeadPose& pose)
{
    const jdouble values[6] = {pose.pitchDegrees, pose.yawDegrees, pose.rollDegrees,
                               pose.scale,        pose.x,          pose.y};
    jdoubleArray result = env->NewDoubleArray(6);
    if (result == nullptr) // OutOfMemoryError pending
        return nullptr;
    env->SetDoubleArrayRegion(result, 0, 6, values);
    return result;
}

} // namespace

extern "C" {

// The same request as the exit hook's and the signal handlers' (RunControl):
// it ends the run that is active now and no later one.
JNIEXPORT void JNICALL Java_qev_lindquaver_Lindquaver_stop(JNIEnv*, jclass)
{
    RunControl::requestStop();
}

JNIEXPORT jboolean JNICALL Java_qev_lindquaver_Lindquaver_isTracked(JNIEnv*, jclass)
{
    try {
        return SharedState::readPublishedStatus().tracked ? JNI_TRUE : JNI_FALSE;
    } catch (...) {
        return JNI_FALSE;
    }
}

JNIEXPORT jlong JNICALL Java_qev_lindquaver_Lindquaver_getFrameNumber(JNIEnv*, jclass)
{
    try {
        return static_cast<jlong>(SharedState::readPublishedStatus().frameNumber);
    } catch (...) {
        return -1;
    }
}

JNIEXPORT jdoubleArray JNICALL Java_qev_lindquaver_Lindquaver_getHeadPose(JNIEnv* env, jclass)
{
    try {
        return poseArray(env, SharedState::readPublishedStatus().pose);
    } catch (...) {
        return nullptr;
    }
}

// getHeadPose(int faceId): the pose of the latest frame's face with that id,
// a double[0] when that frame has no such face.
JNIEXPORT jdoubleArray JNICALL Java_qev_lindquaver_Lindquaver_headPoseOf(JNIEnv* env, jclass, jint faceId)
{
    try {
        thread_local std::vector<double> xy;
        lindquaver::HeadPose pose;
        if (SharedState::readPublishedFace(faceId, xy, pose))
            return poseArray(env, pose);
        return env->NewDoubleArray(0);
    } catch (...) {
        return nullptr;
    }
}

JNIEXPORT jintArray JNICALL Java_qev_lindquaver_Lindquaver_getFaceIds(JNIEnv* env, jclass)
{
    try {
        thread_local std::vector<int> ids;
        SharedState::readPublishedFaceIds(ids);
        const jsize count = static_cast<jsize>(ids.size());
        jintArray result = env->NewIntArray(count);
        if (result == nullptr) // OutOfMemoryError pending
            return nullptr;
        static_assert(std::is_same<jint, int>::value, "the ids are copied as they are");
        env->SetIntArrayRegion(result, 0, count, ids.data());
        return result;
    } catch (...) {
        return nullptr;
    }
}

JNIEXPORT jint JNICALL Java_qev_lindquaver_Lindquaver_trackFrame(JNIEnv* env, jclass, jbyteArray pixels,
                                                                 jint width, jint height, jint channels)
{
    try {
        if (pixels == nullptr)
            return FrameFeed::frameUnusable;
        const jsize length = env->GetArrayLength(pixels);
        return FrameFeed::trackFrame(static_cast<std::size_t>(length), width, height, channels,
                                     [&](unsigned char* to) {
                                         env->GetByteArrayRegion(pixels, 0, length, reinterpret_cast<jbyte*>(to));
                                         return !env->ExceptionCheck();
                                     });
    } catch (...) {
        return FrameFeed::frameInternalError;
    }
}

JNIEXPORT void JNICALL Java_qev_lindquaver_Lindquaver_useShippedModels(JNIEnv* env, jclass, jstring directory)
{
    try {
        std::string path;
        if (directory != nullptr && !javaStringToUtf8(env, directory, path))
            return; // an exception is pending
        setFallbackModelDirectory(path);
    } catch (...) {
    }
}

} // extern "C"

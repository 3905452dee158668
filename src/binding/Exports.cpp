// The entry points of the Java class qev.lindquaver.Lindquaver: init, the
// landmarks (of the lowest id's face, or of the face with an id), redetect
// and the exit hook.
// No C++ exception may leave them: the virtual machine cannot handle one.

#include "JavaStrings.h"
#include "RunLoop.h"
#include "SharedState.h"

#include <jni.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Index (counted from 0 among the host's arguments, after the program name)
// of the first argument with a zero byte, or -1. A C string ends there, so
// such an argument would name another file than the host meant.
int firstArgumentWithZero(const std::vector<std::string>& texts)
{
    for (size_t i = 1; i < texts.size(); ++i)
        if (texts[i].find('\0') != std::string::npos)
            return static_cast<int>(i - 1);
    return -1;
}

// A double[n][2] of the points xy (x0, y0, x1, y1, ...), or null when the
// virtual machine has no memory for it.
jobjectArray pointArray(JNIEnv* env, const std::vector<double>& xy)
{
    jclass pairClass = env->FindClass("[D");
    if (pairClass == nullptr)
        return nullptr;
    const jsize n = static_cast<jsize>(xy.size() / 2);
    jobjectArray points = env->NewObjectArray(n, pairClass, nullptr);
    env->DeleteLocalRef(pairClass);
    if (points == nullptr)
        return nullptr;
    for (jsize i = 0; i < n; ++i) {
        jdoubleArray pair = env->NewDoubleArray(2);
        if (pair == nullptr) {
            std::printf("Out of memory creating new Double Array");
            std::fflush(stdout);
            return nullptr;
        }
        env->SetDoubleArrayRegion(pair, 0, 2, xy.data() + 2 * i);
        env->SetObjectArrayElement(points, i, pair);
        env->DeleteLocalRef(pair);
    }
    return points;
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_qev_lindquaver_Lindquaver_init(JNIEnv* env, jclass, jobjectArray args)
{
    int result = runInternalError;
    try {
        const jsize count = args != nullptr ? env->GetArrayLength(args) : 0;
        // Copies of the arguments, valid for the whole run.
        std::vector<std::string> texts;
        texts.reserve(static_cast<size_t>(count) + 1);
        texts.emplace_back("Brovik.exe");
        for (jsize i = 0; i < count; ++i) {
            auto text = static_cast<jstring>(env->GetObjectArrayElement(args, i));
            if (env->ExceptionCheck())
                return runInternalError;
            if (text == nullptr) {
                texts.emplace_back();
                continue;
            }
            std::string utf8;
            const bool converted = javaStringToUtf8(env, text, utf8);
            env->DeleteLocalRef(text);
            if (!converted) // an exception is pending
                return runInternalError;
            texts.push_back(std::move(utf8));
        }
        std::vector<const char*> argv;
        argv.reserve(texts.size() + 1);
        for (const std::string& text : texts)
            argv.push_back(text.c_str());
        argv.push_back(nullptr);

        std::printf("Initializing camera... ");
        const int withZero = firstArgumentWithZero(texts);
        if (withZero >= 0) {
            std::printf("Argument %d contains the character U+0000.\n", withZero);
            result = runBadArguments;
        } else {
            result = runLoop(static_cast<int>(texts.size()), argv.data());
        }
    } catch (...) {
        result = runInternalError;
    }
    if (const char* text = runResultText(result))
        std::fputs(text, stdout);
    std::fflush(stdout);
    return result;
}

JNIEXPORT jobjectArray JNICALL Java_qev_lindquaver_Lindquaver_getFacePoints(JNIEnv* env, jclass)
{
    try {
        // One consistent copy of the shape, taken under SharedState's short lock.
        thread_local std::vector<double> xy;
        SharedState::readPublishedShape(xy);
        return pointArray(env, xy);
    } catch (...) {
        return nullptr;
    }
}

// getFacePoints(int faceId): the points of the latest frame's face with that
// id, none when that frame has no such face.
JNIEXPORT jobjectArray JNICALL Java_qev_lindquaver_Lindquaver_facePointsOf(JNIEnv* env, jclass, jint faceId)
{
    try {
        thread_local std::vector<double> xy;
        lindquaver::HeadPose pose;
        SharedState::readPublishedFace(faceId, xy, pose);
        return pointArray(env, xy);
    } catch (...) {
        return nullptr;
    }
}

JNIEXPORT void JNICALL Java_qev_lindquaver_Lindquaver_redetect(JNIEnv*, jclass)
{
    SharedState::requestRedetect();
}

// The Java class's shutdown hook: the virtual machine runs it before it calls
// the C exit handlers, which destroy what OpenCV and Qt hold while a run or
// the toolkit's threads would still be using it (endForProcessExit).
JNIEXPORT void JNICALL Java_qev_lindquaver_Lindquaver_endRunsForExit(JNIEnv*, jclass)
{
    try {
        endForProcessExit();
    } catch (...) {
    }
}

} // extern "C"

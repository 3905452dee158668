#pragma once
// Java strings as the file system and OpenCV take them.

#include <jni.h>

#include <string>

// Standard UTF-8 of a Java string. GetStringUTFChars gives modified UTF-8,
// which writes a character outside the Basic Multilingual Plane as two
// three-byte surrogates, so the string's UTF-16 units are encoded here. An
// unpaired surrogate becomes '?', as in Java's own String.getBytes(UTF_8).
// False when the string could not be read (an exception is pending).
bool javaStringToUtf8(JNIEnv* env, jstring text, std::string& out);

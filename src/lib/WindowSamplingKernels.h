#pragma once
// The variants behind sampleRotatedWindow, for tests that hold each of them
// to cvGetQuadrangleSubPix bit for bit.

#include <opencv2/core.hpp>

// Fastest: the AVX2 kernel where the processor has AVX2, else Plain;
// Plain: plain C++. Both give the same bits.
enum class WindowKernel { Fastest, Plain };

// True when WindowKernel::Fastest runs the AVX2 kernel here.
bool windowVectorKernelHere();

void sampleRotatedWindow(const cv::Mat& image, double a, double b, double x, double y,
                         cv::Mat& window, WindowKernel kernel);

#pragma once
// Small synthetic models for tests, built in code (no model file needed).

#include "model/ShapeModel.h"

#include <cstdint>
#include <string>
#include <vector>

// Text of a shape model section (tag, basis, eigenvalues, mean, all CV_64F)
// for `points` landmarks and one mode per entry of `variances` (the mode's
// eigenvalue). Deterministic for a given seed.
//   mean:  a curved, non-planar face-like patch: X in about [-40, 40],
//          Y in about [-50, 50], Z in about [0, 20], centred near the origin
//          in X and Y;
//   basis: 3n x m with orthonormal columns (random directions), so
//          basis^T * basis = I;
//   eigenvalues: m x 1, the given variances in order.
// Needs points >= 4 and variances.size() <= 3 * points.
std::string syntheticShapeModelSection(int points, const std::vector<double>& variances,
                                       std::uint64_t seed = 1);

// The same model, read back through ShapeModel::readSection (scratch matrices
// allocated, ready for use).
ShapeModel makeSyntheticShapeModel(int points, const std::vector<double>& variances,
                                   std::uint64_t seed = 1);

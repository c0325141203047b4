// What the landmarks node expects of the model file in each of its model slots, checked as the
// files load: a model of the wrong kind (the face-detector model given as the landmark model,
// say) is named with what its slot expects and what it holds, before anything is built from
// it, instead of failing later on tensor shapes that name no file.
//
//   absl::Status fit = CheckModelFitsSlot(ModelSlot::kFaceDetector, path, bytes);
//   // INVALID_ARGUMENT: The model file models/face_landmarks.tflite does not fit the
//   // face-detector model slot: expected face-detector metadata ("FDMD"), one input
//   // [1, height, width, 3] and two outputs, boxes and scores; found landmark metadata
//   // ("COMD"), inputs [1, 192, 192, 3], outputs [1, 1404], [1, 1]
//
// Each slot expects its kind of metadata and one input of [1, height, width, 3]. A landmark or
// refinement model has a first output of landmarks x coordinates values (as [1, n]; leading
// ones may be added) and may have a second of one value, the face flag; a face-detector model
// has two outputs, boxes and scores, of as many values as its metadata lays out anchors for its
// input's size. Bytes that are no model flat buffer pass: the builder refuses them itself.

#ifndef FACE_ML_MODEL_FIT_H_
#define FACE_ML_MODEL_FIT_H_

#include <string>

#include "absl/types/span.h"
#include "base/status.h"

namespace research {
namespace sorvanti {
namespace api {

enum class ModelSlot { kLandmarks, kFaceDetector, kRefinement };

// OK when the model file `bytes`, read from `path`, fits `slot` (or is no model flat buffer);
// else INVALID_ARGUMENT naming the path, the slot, what it expects and what the file holds.
absl::Status CheckModelFitsSlot(ModelSlot slot, const std::string& path,
                                absl::Span<const char> bytes);

}  // namespace api
}  // namespace sorvanti
}  // namespace research

#endif  // FACE_ML_MODEL_FIT_H_

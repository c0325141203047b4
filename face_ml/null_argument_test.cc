// The face pipeline's objects that keep a function for a later call on a loader or graph thread,
// given an empty one (or a null executor): each refuses it at the call, naming the call and the
// parameter, and what was there before stays.
#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/null_argument_table.h"
#include "face_ml/async_loader.h"
#include "face_ml/landmarks_detector_calculator_metal.h"
#include "gtest/gtest.h"

namespace pellumo {
namespace sorvanti {
namespace {

using ::base::testing::Refusal;
using ::base::testing::RefusalOf;

absl::Status LoadNothing(absl::string_view /*asset_base*/) { return absl::OkStatus(); }

class FaceMlNullArgumentTest : public ::testing::TestWithParam<::base::testing::NullArgumentRow> {};

TEST_P(FaceMlNullArgumentTest, RefusedAtTheCall) {
  EXPECT_EQ(GetParam().run(), GetParam().refusal);
}

const std::vector<::base::testing::NullArgumentRow>& Rows() {
  static const auto* rows = new std::vector<::base::testing::NullArgumentRow>{
      {"SorvantiAsyncLoader load",
       "SorvantiAsyncLoader::SorvantiAsyncLoader: load must not be empty",
       [] {
         std::string refusal = RefusalOf([] { MakeAsyncLoaderCPU(SYNC, nullptr, nullptr); });
         // An empty destroy function is allowed.
         EXPECT_NE(MakeAsyncLoaderCPU(SYNC, LoadNothing, nullptr), nullptr);
         return refusal;
       }},
      {"SorvantiAsyncLoader executor",
       "SorvantiAsyncLoader::SorvantiAsyncLoader: executor must not be null",
       [] {
         return RefusalOf([] { SorvantiAsyncLoader loader(SYNC, LoadNothing, nullptr, nullptr); });
       }},
      {"AsyncLoadableObject create",
       "AsyncLoadableObject::AsyncLoadableObject: create must not be empty",
       [] {
         return RefusalOf([] {
           AsyncLoadableObject<int> object(SYNC, nullptr, {}, MakeAsyncLoaderExecutorCPU());
         });
       }},
      {"SetLandmarksFrontEnd",
       "SetLandmarksFrontEnd: front_end.make_with_refinement_models must not be empty",
       [] {
         LandmarksFrontEnd partial;
         partial.make_detector = [](auto...) { return nullptr; };
         partial.make_with_refine_detector = [](auto...) { return nullptr; };
         std::string refusal = RefusalOf([&] { SetLandmarksFrontEnd(partial); });
         // The front end in place is still the whole one: putting it back after another shows it.
         LandmarksFrontEnd whole = partial;
         whole.make_with_refinement_models = [](auto...) { return nullptr; };
         LandmarksFrontEnd current = SetLandmarksFrontEnd(whole);
         EXPECT_TRUE(current.make_detector && current.make_with_refine_detector &&
                     current.make_with_refinement_models);
         SetLandmarksFrontEnd(std::move(current));
         return refusal;
       }},
  };
  return *rows;
}

INSTANTIATE_TEST_SUITE_P(Calls, FaceMlNullArgumentTest, ::testing::ValuesIn(Rows()),
                         ::base::testing::NullArgumentRowName);

}  // namespace
}  // namespace sorvanti
}  // namespace pellumo

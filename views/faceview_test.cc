/*
 * Checks that a null coder yields no container, that a directly built container has no subviews
 * and prints nothing, and that its own later chooseFramework call, with face tracking reported
 * supported, adds exactly one ARKitFaceView.
 */
#include "views/faceview.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/arkit/ar_session.h"
#include "platform/uikit/console.h"
#include "views/arkit_face_view.h"

namespace {

using platform::uikit::ConsoleCapture;

TEST(FaceviewConstruction, TheConstructorChoosesNothingAndANullCoderMakesNoContainer) {
  platform::arkit::SetFaceTrackingSupported(true);
  ConsoleCapture console;
  EXPECT_EQ(Faceview::initWithCoder(nullptr), nullptr);
  // make_shared gives the shared_ptr owner that chooseFramework requires.
  auto container = std::make_shared<Faceview>(CGRectMake(0, 0, 320, 640));
  EXPECT_TRUE(container->subviews().empty());
  EXPECT_TRUE(console.lines().empty()) << testing::PrintToString(console.lines());
  // Its host's choice then adds the one face view the factories add.
  container->chooseFramework();
  ASSERT_EQ(container->subviews().size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<ARKitFaceView>(container->subviews()[0]), nullptr);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"problem with model"});
}

}  // namespace

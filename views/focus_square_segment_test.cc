/*
 * Checks one outline bar at a time. A parameterised test runs each of the eight corner and
 * alignment pairs through close, open, open, close, close from a start off the origin, and
 * compares sides and position with multiples of the case's one-open step. Further tests check the
 * plane and material of a new bar, that reversed() pairs opposite directions, and that decoding
 * from an archive ends the process.
 */
#include "views/focus_square_segment.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

using Alignment = FocusSquare::Alignment;
using Corner = FocusSquare::Corner;
using Direction = FocusSquare::Direction;

struct SegmentCase {
  std::string name;
  Corner corner;
  Alignment alignment;
  simd_float3 open_step;  // how far one open() moves it
};
// gtest prints a failing case by its name instead of its bytes.
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class SegmentTest : public ::testing::TestWithParam<SegmentCase> {};

// The long side of a segment: its width when horizontal, its height when vertical.
double LongSide(const FocusSquare::Segment& s) {
  return s.alignment() == Alignment::horizontal ? s.plane()->width() : s.plane()->height();
}

// The thickness side, which neither open() nor close() changes.
double ShortSide(const FocusSquare::Segment& s) {
  return s.alignment() == Alignment::horizontal ? s.plane()->height() : s.plane()->width();
}

// Per component with a 1e-6 tolerance, since sums like 0.3 - 0.15 are not exact in float.
void ExpectNear(simd_float3 a, simd_float3 b) {
  EXPECT_NEAR(a.x, b.x, 1e-6);
  EXPECT_NEAR(a.y, b.y, 1e-6);
  EXPECT_NEAR(a.z, b.z, 1e-6);
}

TEST_P(SegmentTest, OpensTowardsItsCornerAndClosesBack) {
  const SegmentCase& c = GetParam();
  auto s = FocusSquare::Segment::init("s", c.corner, c.alignment);
  // A start off the origin shows that each move adds to where the bar already is.
  const simd_float3 start = {0.3f, -0.2f, 0.1f};
  s->setSimdPosition(start);
  EXPECT_DOUBLE_EQ(LongSide(*s), 0.5);
  EXPECT_DOUBLE_EQ(ShortSide(*s), 0.018);

  s->close();  // already closed: no move
  ExpectNear(s->simdPosition(), start);

  s->open();
  EXPECT_DOUBLE_EQ(LongSide(*s), 0.2);
  EXPECT_DOUBLE_EQ(ShortSide(*s), 0.018);
  ExpectNear(s->simdPosition(), start + c.open_step);

  s->open();  // a second open moves again and shrinks nothing
  EXPECT_DOUBLE_EQ(LongSide(*s), 0.2);
  // Two steps: open() takes its offset from the constants, not from the width it finds.
  ExpectNear(s->simdPosition(), start + 2.0f * c.open_step);

  s->close();  // back by the 0.3 it shrank from, once
  EXPECT_DOUBLE_EQ(LongSide(*s), 0.5);
  ExpectNear(s->simdPosition(), start + c.open_step);
  // The long side is already 0.5, so this close moves the bar by 0.
  s->close();
  ExpectNear(s->simdPosition(), start + c.open_step);
}

// Every step is 0.15 (0.25 - 0.1): along x for horizontal bars and along y for vertical ones,
// negative towards left and towards up.
INSTANTIATE_TEST_SUITE_P(
    Corners, SegmentTest,
    ::testing::Values(
        SegmentCase{"topLeftHorizontal", Corner::topLeft, Alignment::horizontal, {-0.15f, 0, 0}},
        SegmentCase{"topLeftVertical", Corner::topLeft, Alignment::vertical, {0, -0.15f, 0}},
        SegmentCase{"topRightHorizontal", Corner::topRight, Alignment::horizontal, {0.15f, 0, 0}},
        SegmentCase{"topRightVertical", Corner::topRight, Alignment::vertical, {0, -0.15f, 0}},
        SegmentCase{"bottomRightHorizontal", Corner::bottomRight, Alignment::horizontal,
                    {0.15f, 0, 0}},
        SegmentCase{"bottomRightVertical", Corner::bottomRight, Alignment::vertical,
                    {0, 0.15f, 0}},
        SegmentCase{"bottomLeftHorizontal", Corner::bottomLeft, Alignment::horizontal,
                    {-0.15f, 0, 0}},
        SegmentCase{"bottomLeftVertical", Corner::bottomLeft, Alignment::vertical,
                    {0, 0.15f, 0}}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return info.param.name; });

TEST(SegmentSetUpTest, NamedUnlitPrimaryColouredPlaneAtTheOrigin) {
  // The constructor makes what init() makes, but for the name.
  auto made = FocusSquare::Segment::init("s7", Corner::bottomLeft, Alignment::horizontal);
  FocusSquare::Segment by_value(Corner::bottomLeft, Alignment::horizontal);
  for (FocusSquare::Segment* s : {made.get(), &by_value}) {
    EXPECT_EQ(s->name(), s == &by_value ? "" : "s7");
    EXPECT_EQ(s->geometry(), s->plane());
    ExpectNear(s->simdPosition(), {0, 0, 0});
    const auto material = s->plane()->materials().at(0);
    // Diffuse is checked against the literal (1, 0.8, 0, 1); emission is checked only against
    // primaryColor().
    EXPECT_TRUE(material->diffuse().color()->isEqual(*UIColor::colorWithRed(1.0f, 0.8f, 0.0f, 1)));
    EXPECT_TRUE(material->emission().color()->isEqual(*FocusSquare::primaryColor()));
    EXPECT_TRUE(material->ambient().color()->isEqual(*UIColor::blackColor()));
    EXPECT_TRUE(material->isDoubleSided());
    EXPECT_EQ(material->lightingModelName(), SCNLightingModelConstant);
  }
}

TEST(SegmentSetUpTest, ReversedSwapsOppositeDirections) {
  for (Direction d : {Direction::up, Direction::down, Direction::left, Direction::right}) {
    // No direction is its own reverse, and two reversals give it back; the checks below pin the
    // actual pairs.
    EXPECT_NE(FocusSquare::reversed(d), d);
    EXPECT_EQ(FocusSquare::reversed(FocusSquare::reversed(d)), d);
  }
  EXPECT_EQ(FocusSquare::reversed(Direction::up), Direction::down);
  EXPECT_EQ(FocusSquare::reversed(Direction::left), Direction::right);
}

TEST(SegmentDeathTest, ArchivesAreRefused) {
  // EXPECT_DEATH runs the call in a child process and matches its fatal log against a regex, hence
  // the escaped parentheses.
  EXPECT_DEATH(FocusSquare::Segment::initWithCoder(nullptr),
               "init\\(coder:\\) has not been implemented");
}

}  // namespace

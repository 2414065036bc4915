#include <gtest/gtest.h>

#include <cmath>

#include "utils/line.h"
#include "utils/point.h"
#include "utils/track.h"

namespace tally::utils {
namespace {

Line segment(Point a, Point b) {
    Line l;
    l.A = a;
    l.B = b;
    return l;
}

TEST(Point, RadiusAndFrame) {
    EXPECT_FALSE((Point{0.6, 0.8}).InRadius(1));
    EXPECT_TRUE((Point{0.6, 0.8}).InRadius(1.0001));
    EXPECT_FALSE((Point{1, 0}).IsDenormalize());
    EXPECT_FALSE((Point{0, 1}).IsDenormalize());
    EXPECT_TRUE((Point{1.0000001, 0.5}).IsDenormalize());
    EXPECT_TRUE((Point{0.5, -1e-9}).IsDenormalize());
}

TEST(Line, JsonKeys) {
    Line l{{0.1, 0.2}, {0.3, 0.4}, "gate", "Вход", "g-1", "#ff0000", 5, -2};
    const std::string text = json::Encode(l);
    EXPECT_EQ(text, R"({"a":{"x":0.1,"y":0.2},"b":{"x":0.3,"y":0.4},"type":"gate","name":"Вход",)"
                    R"("guid":"g-1","color":"#ff0000","enters":5,"exits":-2})");
    Line back;
    json::Decode(text, back);
    EXPECT_EQ(json::Encode(back), text);
}

TEST(Line, ScaleRoundTrip) {
    Line l = segment({0.25, 0.5}, {1, 0.75});
    l.Scale(640, 480);
    EXPECT_EQ(l.A, (Point{160, 240}));
    EXPECT_EQ(l.B, (Point{640, 360}));
    l.ScaleDiv(640, 480);
    EXPECT_EQ(l.A, (Point{0.25, 0.5}));
    EXPECT_EQ(l.B, (Point{1, 0.75}));
}

TEST(Line, NormalIsUnitAndPerpendicular) {
    const Line lines[] = {
        segment({0, 0}, {0, 1}),
        segment({0, 1}, {0, 0}),
        segment({0.1, 0.2}, {0.7, 0.9}),
        segment({0.7, 0.9}, {0.1, 0.2}),
        segment({0, 0.5}, {1, 0.5}),
        segment({1, 0.5}, {0, 0.5}),  // horizontal: the true normal
    };
    for (const Line& l : lines) {
        const Point n = l.Normal();
        const Point d = l.B - l.A;
        EXPECT_NEAR(Length(n), 1, 1e-12);
        EXPECT_NEAR(Dot(n, d), 0, 1e-12);
        // (Dy, −Dx)/|D|
        EXPECT_NEAR(n.X, d.Y / Length(d), 1e-12);
        EXPECT_NEAR(n.Y, -d.X / Length(d), 1e-12);
    }
    EXPECT_EQ(segment({0, 0.5}, {1, 0.5}).Normal(), (Point{0, -1}));
}

TEST(Line, DirectionSign) {
    const Line up = segment({0, 0}, {0, 1});
    const Line down = segment({0, 1}, {0, 0});
    EXPECT_EQ(up.DirectionSign({1, 0.5}), 1);
    EXPECT_EQ(up.DirectionSign({-1, 0.5}), -1);
    EXPECT_EQ(down.DirectionSign({1, 0.5}), -1);
    EXPECT_EQ(down.DirectionSign({-1, 0.5}), 1);
    EXPECT_EQ(up.DirectionSign({0, 0.3}), 1);       // on the line
    EXPECT_EQ(up.DirectionSign({0, 0}), 1);         // equal to A
    const Line flat = segment({0, 0.5}, {1, 0.5});  // normal (0, −1): points above are +1
    EXPECT_EQ(flat.DirectionSign({0.5, 0.2}), 1);
    EXPECT_EQ(flat.DirectionSign({0.5, 0.8}), -1);
}

TEST(Line, Intersect) {
    const Line l = segment({0.5, 0}, {0.5, 1});
    struct Case {
        Point p, q;
        bool crosses;
    } cases[] = {
        {{0, 0.5}, {1, 0.5}, true},      {{1, 0.5}, {0, 0.5}, true},
        {{0, 0.5}, {0.5, 0.5}, true},     // ends on the line
        {{0, 0.5}, {0.4, 0.5}, false},    // stops short
        {{0.3, 0.3}, {0.3, 0.3}, false},  // zero length
        {{0.5, 2}, {0.5, 3}, true},       // same straight line, beyond the segment
        {{0.6, 0}, {0.6, 1}, false},      // parallel, apart
        {{0, 1.5}, {1, 1.5}, false},      // crosses the straight line beyond B
        {{0, 0}, {1, 0}, true},           // through the end A
    };
    for (const auto& c : cases)
        EXPECT_EQ(l.Intersect(c.p, c.q), c.crosses)
            << c.p.X << "," << c.p.Y << " → " << c.q.X << "," << c.q.Y;
}

void expectTrackNear(const Track& got, const std::vector<Point>& want) {
    ASSERT_EQ(got.Size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got.Points[i].X, want[i].X, 1e-12) << i;
        EXPECT_NEAR(got.Points[i].Y, want[i].Y, 1e-12) << i;
    }
}

TEST(Track, WithBetweenPoints) {
    expectTrackNear(Track{{{0, 0}, {0.01, 0}}}.WithBetweenPoints(),
                    {{0, 0}, {0.005, 0}, {0.01, 0}, {0.01, 0}});
    expectTrackNear(Track{{{-1, -1}, {-2, -2}}}.WithBetweenPoints(), {{-1, -1}, {-2, -2}});
    expectTrackNear(Track{{{0.3, 0.4}}}.WithBetweenPoints(), {{0.3, 0.4}});
    expectTrackNear(Track{{{0.3, 0.4}, {0.3, 0.4}}}.WithBetweenPoints(), {{0.3, 0.4}, {0.3, 0.4}});
    expectTrackNear(Track{{{0.5, 0.5}, {0.502, 0.5}}}.WithBetweenPoints(),
                    {{0.5, 0.5}, {0.502, 0.5}});
    EXPECT_TRUE(Track{}.WithBetweenPoints().Empty());

    // One end outside the picture still gets its intermediate points.
    EXPECT_EQ((Track{{{-0.01, 0.5}, {0.01, 0.5}}}.WithBetweenPoints().Size()), 2u + 4u);

    const Track diagonal = Track{{{0, 0}, {1, 1}}}.WithBetweenPoints();
    ASSERT_EQ(diagonal.Size(), 202u);
    EXPECT_NEAR(Length(diagonal.Points[200]), 1.0, 1e-9);  // the 200th stops at distance 1
    EXPECT_EQ(diagonal.Points[201], (Point{1, 1}));
    for (size_t i = 1; i < 201; ++i)
        EXPECT_NEAR(Length(diagonal.Points[i] - diagonal.Points[i - 1]), 0.005, 1e-12);
}

TEST(Track, WithBordersPoints) {
    // Extended along the first and last steps to the edge.
    expectTrackNear(Track{{{0.25, 0.5}, {0.5, 0.5}}}.WithBordersPoints(),
                    {{0, 0.5}, {0.25, 0.5}, {0.5, 0.5}, {1, 0.5}});
    // The edge is passed, not met: the first point on or beyond it is taken.
    expectTrackNear(Track{{{0.5, 0.5}, {0.875, 0.5}}}.WithBordersPoints(),
                    {{-0.25, 0.5}, {0.5, 0.5}, {0.875, 0.5}, {1.25, 0.5}});
    // Repeated points are skipped when looking for the direction.
    expectTrackNear(Track{{{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.25}, {0.5, 0.25}}}.WithBordersPoints(),
                    {{0.5, 1}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.25}, {0.5, 0.25}, {0.5, 0}});
    // An end already on the edge is its own border point.
    expectTrackNear(Track{{{0, 0.5}, {0.5, 0.5}}}.WithBordersPoints(),
                    {{0, 0.5}, {0, 0.5}, {0.5, 0.5}, {1, 0.5}});
    expectTrackNear(Track{{{0.3, 0.3}, {0.3, 0.3}}}.WithBordersPoints(), {{0.3, 0.3}, {0.3, 0.3}});
    expectTrackNear(Track{{{0.3, 0.3}}}.WithBordersPoints(), {{0.3, 0.3}});
    EXPECT_TRUE(Track{}.WithBordersPoints().Empty());
}

TEST(Track, BorderOfTinyStepEnds) {
    // A step far too short to be repeated to the edge one by one still reaches it.
    const Track t = Track{{{0.5, 0.5}, {0.5 + 1e-12, 0.5}}}.WithBordersPoints();
    ASSERT_EQ(t.Size(), 4u);
    EXPECT_LE(t.Points.front().X, 0);
    EXPECT_GE(t.Points.back().X, 1);
}

TEST(Track, JsonIsListOfPoints) {
    const Track t{{{0.5, 0.25}, {1, 0}}};
    EXPECT_EQ(json::Encode(t), R"([{"x":0.5,"y":0.25},{"x":1,"y":0}])");
    Track back;
    json::Decode(R"([{"X":0.5,"Y":0.25},{"x":1,"y":0}])", back);
    EXPECT_EQ(back, t);
}

}  // namespace
}  // namespace tally::utils

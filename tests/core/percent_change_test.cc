#include "core/percent_change.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace ps {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  double price;
  std::optional<double> reference;
  double expected;
  bool negative_zero;
};

TEST(PercentChangeTest, Table) {
  const Case cases[] = {
      {1.03125, 1.0, 3.13, false},   // x = 312.5 rounds away from zero
      {0.96875, 1.0, -3.13, false},  // x = -312.5
      {0.99999, 1.0, -0.0, true},    // x is about -0.1: the sign stays
      {1.0, 1.0, 0.0, false},          {1.5, 1.0, 50.0, false},          {2.0, 4.0, -50.0, false},
      {1.0, 0.0, 0.0, false},          {1.0, -5.0, 0.0, false},          {1.0, kNaN, 0.0, false},
      {1.0, std::nullopt, 0.0, false}, {kNaN, std::nullopt, 0.0, false}, {-3.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "price " << c.price << " reference " << (c.reference ? *c.reference : -999.0));
    const double result = percent_change(c.price, c.reference);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(std::signbit(result), c.negative_zero || c.expected < 0);
  }
}

TEST(PercentChangeTest, NonFinitePricesPassThroughWithAGoodReference) {
  EXPECT_TRUE(std::isnan(percent_change(kNaN, 1.0)));
  EXPECT_EQ(percent_change(kInf, 1.0), kInf);
  EXPECT_EQ(percent_change(-kInf, 1.0), -kInf);
  EXPECT_TRUE(std::isnan(percent_change(1.0, kInf)));  // (1 - inf) / inf
}

// Results worked out by hand in double arithmetic, step by step. In the
// first four rows, x * 100 * 100 lands exactly on a half (or just beside
// one) where a single x * 10000 lands on the other side, so they round
// apart: 3.048175 against 1.3 gives x * 100 * 100 = 13447.5, rounded to
// 13448, while x * 10000 gives 13447.499999999998 and 134.47.
TEST(PercentChangeTest, MultipliesByHundredTwiceThenDividesByHundred) {
  struct Worked {
    double price;
    double reference;
    double expected;
  };
  const Worked cases[] = {
      {3.048175, 1.3, 134.48},      // x * 100 * 100 = 13447.5
      {29.90925, 3.0, 896.97},      // 89697.49999999999 (once: 89697.5)
      {1.072885, 1.1, -2.47},       // -246.5 (once: -246.49999999999997)
      {1.042855, 1.1, -5.19},       // -519.4999999999999 (once: -519.5)
      {1.00005, 1.1, -9.09},        // -908.6363636363634
      {0.123456789, 1.1, -88.78},   // -8877.665554545454
      {1234.5678, 1.1, 112133.44},  // 11213343.636363635
      {1e-9, 1.1, -100.0},          // -9999.999990909091
  };
  for (const Worked& c : cases) {
    EXPECT_EQ(percent_change(c.price, c.reference), c.expected)
        << c.price << " against " << c.reference;
  }
}

}  // namespace
}  // namespace ps

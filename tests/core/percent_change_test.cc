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
      {1.0, 1.0, 0.0, false},
      {1.5, 1.0, 50.0, false},
      {2.0, 4.0, -50.0, false},
      {1.0, 0.0, 0.0, false},
      {1.0, -5.0, 0.0, false},
      {1.0, kNaN, 0.0, false},
      {1.0, std::nullopt, 0.0, false},
      {kNaN, std::nullopt, 0.0, false},
      {-3.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "price " << c.price << " reference "
                                    << (c.reference ? *c.reference : -999.0));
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

TEST(PercentChangeTest, MultipliesByHundredTwiceThenDividesByHundred) {
  // The same arithmetic, step by step, for prices whose result depends on it.
  for (double price : {1.00005, 1.000049999999, 0.123456789, 1234.5678, 1e-9}) {
    double x = (price - 1.1) / 1.1;
    x = x * 100.0;
    x = x * 100.0;
    EXPECT_EQ(percent_change(price, 1.1), std::round(x) / 100.0) << price;
  }
}

}  // namespace
}  // namespace ps

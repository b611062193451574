/*
 * Tests settled_sibling_candles over a secondary view that the fixture opens on a store the test
 * fills through its builder, sibling_. The tests cover reading one symbol's candles from a start
 * time onward, the cap at STORE_COPY_LIMIT, and picking up writes that the view only sees after
 * catch_up_with_sibling.
 */
#include "store/sibling_candles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "support/candle_store_builder.h"
#include "support/sibling_view_fixture.h"

namespace ps {
namespace {

using test::CandleStoreBuilder;
using test::make_candle;

// Reduces candles to their times, so that a whole result can be checked in order with one
// EXPECT_EQ.
std::vector<std::uint64_t> times_of(const std::vector<Candle>& candles) {
  std::vector<std::uint64_t> times;
  for (const Candle& candle : candles) times.push_back(candle.time());
  return times;
}

using SiblingCandlesTest = test::SiblingViewFixture;

TEST_F(SiblingCandlesTest, GivesOneInstrumentsCandlesFromTheStartOnSkippingOtherRecords) {
  // Times 1 to 6 go in as one batch, time 7 holds a value that is no candle, and time 8 is a lone
  // candle. A second symbol shares the store, so its series must not leak into EURUSD's result.
  sibling_.put_series("EURUSD", 1, 6)
      .put(candle_key("EURUSD", 7), "short")  // not a candle: skipped
      .put("EURUSD", make_candle(8, 8.0))
      .put_series("GBPUSD", 1, 3)
      .flush();
  CandleStore& view = open_view();
  // A start of 4 gives 4, 5, 6 and 8: times 1 to 3 come before the start.
  EXPECT_EQ(times_of(settled_sibling_candles(view, "EURUSD", 4)),
            (std::vector<std::uint64_t>{4, 5, 6, 8}));
  // A start past the last time, or a symbol with no keys at all, gives an empty vector rather than
  // an error.
  EXPECT_TRUE(settled_sibling_candles(view, "EURUSD", 9).empty());
  EXPECT_TRUE(settled_sibling_candles(view, "USDJPY", 0).empty());
}

TEST_F(SiblingCandlesTest, GivesAtMostTheCopyLimit) {
  // Ten more candles than the cap, so the cap and not the data decides the size; the oldest are
  // kept, times 1 through STORE_COPY_LIMIT.
  sibling_.put_series("XAUUSD", 1, static_cast<int>(STORE_COPY_LIMIT) + 10).flush();
  const std::vector<Candle> candles = settled_sibling_candles(open_view(), "XAUUSD", 1);
  ASSERT_EQ(candles.size(), STORE_COPY_LIMIT);
  EXPECT_EQ(candles.front().time(), 1u);
  EXPECT_EQ(candles.back().time(), STORE_COPY_LIMIT);
}

TEST_F(SiblingCandlesTest, SeesWhatTheSiblingWroteAfterACatchUp) {
  sibling_.put_series("TSLA", 1, 2).flush();
  CandleStore& view = open_view();
  // Written after the view opened; the catch-up is what brings time 3 into the result.
  sibling_.put("TSLA", make_candle(3, 3.0));
  catch_up_with_sibling(view);
  EXPECT_EQ(times_of(settled_sibling_candles(view, "TSLA", 1)),
            (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace ps

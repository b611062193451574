// The watch page in a real browser: headless Chromium opens demo/watch.html
// as a file, with the address the demo prints, against the demo's stand-ins
// and its own build of price_socket. Every row shows prices and a history
// line, and live ticks move a price within 2 seconds. The page's screenshot
// is kept in the build tree (WATCH_PAGE_SCREENSHOT).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/settings.h"
#include "demo/demo_process.h"
#include "demo/headless_chromium.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;

// What each row shows: symbol -> bid, ask, change and the history line's
// number of points; and the connection's state ("loading" before the page
// is there).
constexpr const char* kReadPage = R"(JSON.stringify({
  state: document.getElementById("state")?.dataset.state ?? "loading",
  rows: [...document.querySelectorAll("#prices tr[data-symbol]")].map((row) => ({
    symbol: row.dataset.symbol,
    bid: row.querySelector(".bid").textContent,
    ask: row.querySelector(".ask").textContent,
    change: row.querySelector(".change").textContent,
    points: (row.querySelector(".history polyline")?.getAttribute("points") ?? "")
              .split(" ").filter(Boolean).length,
  })),
}))";

struct Row {
  std::string bid, ask, change;
  int points = 0;
};

struct Page {
  std::string state;
  std::map<std::string, Row> rows;
};

Page read_page(HeadlessChromium& browser) {
  const std::string text = browser.evaluate_string(kReadPage);
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  Page page;
  if (document.HasParseError()) return page;
  page.state = document["state"].GetString();
  for (const auto& row : document["rows"].GetArray()) {
    page.rows[row["symbol"].GetString()] = Row{row["bid"].GetString(), row["ask"].GetString(),
                                               row["change"].GetString(), row["points"].GetInt()};
  }
  return page;
}

bool is_price(const std::string& text) {
  std::size_t used = 0;
  try {
    return std::stod(text, &used) > 0 && used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

// Every instrument of the table has a row with a bid, an ask, a change and
// a history line.
bool every_row_priced(const Page& page) {
  if (page.state != "open") return false;
  for (std::string_view symbol : INSTRUMENT_TABLE) {
    const auto row = page.rows.find(std::string(symbol));
    if (row == page.rows.end()) return false;
    const Row& r = row->second;
    if (!is_price(r.bid) || !is_price(r.ask) || r.change.find('%') == std::string::npos ||
        r.points < 2) {
      return false;
    }
  }
  return true;
}

TEST(WatchPageTest, EveryRowShowsPricesAndLiveTicksMoveOneWithinTwoSeconds) {
  const auto chromium = HeadlessChromium::installed();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/install-deps adds it)";

  DemoProcess demo;
  // The page gets its history lines from the history at connect: wait for
  // the first candle cycle to have filled it.
  ASSERT_TRUE(
      full_history(wait_for_full_history(demo.port(), demo.target(), RECENT_CLOSES_MAX, 70s),
                   RECENT_CLOSES_MAX));

  HeadlessChromium browser(*chromium, 60s);
  browser.open(demo.watch_url());
  Page page;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!every_row_priced(page) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    page = read_page(browser);
  }
  ASSERT_TRUE(every_row_priced(page))
      << "state " << page.state << ", " << page.rows.size() << " rows";
  EXPECT_EQ(page.rows.size(), INSTRUMENT_TABLE.size());

  // Tens of ticks a second in all: some price on the page moves soon.
  const Page before = page;
  bool moved = false;
  const auto two_seconds = std::chrono::steady_clock::now() + 2s;
  while (!moved && std::chrono::steady_clock::now() < two_seconds) {
    std::this_thread::sleep_for(50ms);
    page = read_page(browser);
    for (const auto& [symbol, row] : page.rows) {
      const Row& earlier = before.rows.at(symbol);
      moved = moved || row.bid != earlier.bid || row.ask != earlier.ask;
    }
  }
  EXPECT_TRUE(moved) << "no price changed within 2 seconds";

  const std::string png = browser.screenshot_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::ofstream(WATCH_PAGE_SCREENSHOT, std::ios::binary) << png;
}

}  // namespace
}  // namespace ps::test

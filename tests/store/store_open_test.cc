/*
 * Tests for opening the service's two stores: the kline store, given the sibling's store path plus
 * a secondary directory, and its own store, opened read-write and created with its parents when
 * missing. Failures are checked by their exact debug-form text, both OS errors from making
 * directories and RocksDB's own messages, and by what was or was not left on disk. The
 * secondary-view tests fill the sibling through the fixture's builder and open the view. They then
 * check that catch_up_with_primary brings in later writes, survives the sibling's compactions, and
 * writes nothing into either directory.
 */
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/candle_store.h"
#include "store/store_database.h"
#include "support/candle_store_builder.h"
#include "support/sibling_view_fixture.h"
#include "support/temp_dir.h"

namespace ps {
namespace {

namespace fs = std::filesystem;
using test::CandleStoreBuilder;
using test::make_candle;

// Sorted so that two listings compare equal whatever order the directory iterator yields.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every close that the handle's view holds for the symbol, oldest first.
std::vector<double> visible_closes(CandleStore& store, std::string_view symbol) {
  std::vector<double> closes;
  // The scan starts at the symbol's key prefix and stops at the first key outside it, so closes
  // come out in key order.
  const std::string prefix = candle_key_prefix(symbol);
  // Reads the RocksDB handle directly, not through the store's own queries, so a test sees exactly
  // what the view holds after each open or catch-up.
  std::unique_ptr<rocksdb::Iterator> it(
      underlying_database(store).NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    closes.push_back(Candle::from_bytes(it->value().ToStringView()).close());
  }
  // A scan can end by error as well as by running out of keys; the status tells the two apart.
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return closes;
}

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream writes the bytes unchanged and closes the file at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << text;
}

// Expected when some parent along the path is a regular file.
const std::string kNotADirectory =
    "Error { message: \"Failed to create RocksDB directory: `Os { code: 20, kind: "
    "NotADirectory, message: \\\"Not a directory\\\" }`.\" }";
// Expected when the path itself is a regular file.
const std::string kFileExists =
    "Error { message: \"Failed to create RocksDB directory: `Os { code: 17, kind: "
    "AlreadyExists, message: \\\"File exists\\\" }`.\" }";

TEST(StoreErrorTest, DebugFormQuotesTheMessageWithEscapes) {
  EXPECT_EQ(store_error_debug_form("Could not initialize database."),
            "Error { message: \"Could not initialize database.\" }");
  EXPECT_EQ(store_error_debug_form("a \"b\" \\ c\nd"),
            "Error { message: \"a \\\"b\\\" \\\\ c\\nd\" }");
}

// The open creates the kline directory and its parents, then RocksDB fails on the missing CURRENT
// file, so nothing beyond the empty directory is ever made there.
TEST(OpenKlineStoreTest, MissingSiblingStoreFailsAndLeavesItsEmptyDirectory) {
  test::TempDir dir;
  const fs::path kline = dir.path() / "opt" / "kline" / "kline_db";
  auto opened = open_kline_store(kline, dir.file("secondary"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text,
            "Error { message: \"IO error: No such file or directory: While opening a file for "
            "sequentially reading: " +
                kline.string() + "/CURRENT: No such file or directory\" }");
  // Both directories exist even though the open failed.
  ASSERT_TRUE(fs::is_directory(kline));
  EXPECT_TRUE(fs::is_empty(kline));
  EXPECT_TRUE(fs::is_directory(dir.file("secondary")));
  // A later start fails the same way and still writes nothing there.
  EXPECT_FALSE(open_kline_store(kline, dir.file("secondary")).ok());
  EXPECT_TRUE(fs::is_empty(kline));
}

// A CURRENT file naming a manifest that does not exist is enough to fail the open; the listing
// afterward shows that no other file was added.
TEST(OpenKlineStoreTest, DirectoryThatIsNoStoreFailsUntouched) {
  test::TempDir dir;
  fs::create_directory(dir.file("kline_db"));
  write_file(dir.file("kline_db/CURRENT"), "MANIFEST-000099\n");
  auto opened = open_kline_store(dir.file("kline_db"), dir.file("secondary"));
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().text.starts_with("Error { message: \"")) << opened.error().text;
  EXPECT_EQ(entries_of(dir.file("kline_db")), std::vector<std::string>{"CURRENT"});
}

// Where the directory step fails, and the text it fails with.
struct DirectoryCase {
  std::string name;
  std::string kline;  // relative to the test directory, "file" being a regular file
  std::string secondary;
  // Non-empty selects open_own_store on this path; empty selects open_kline_store with kline and
  // secondary.
  std::string own;
  // The whole expected error text.
  std::string text;
};

class DirectoryFailureTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryFailureTest, GivesTheOsErrorInTheStoreText) {
  const DirectoryCase& c = GetParam();
  test::TempDir dir;
  // Every case runs into this regular file, either as the path itself or as a parent, so making
  // the directory fails.
  write_file(dir.file("file"), "not a directory");
  if (!c.own.empty()) {
    auto opened = open_own_store(dir.file(c.own));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, c.text);
  } else {
    auto opened = open_kline_store(dir.file(c.kline), dir.file(c.secondary));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, c.text);
  }
}

// The last argument names each instance after its case, so a failure reports which layout broke;
// "file/a/b" shows that a regular file two levels up still gives the not-a-directory text.
INSTANTIATE_TEST_SUITE_P(
    Paths, DirectoryFailureTest,
    ::testing::Values(
        DirectoryCase{"SiblingUnderARegularFile", "file/kline_db", "sec", "", kNotADirectory},
        DirectoryCase{"SiblingIsARegularFile", "file", "sec", "", kFileExists},
        DirectoryCase{"SecondaryUnderARegularFile", "kline_db", "file/a/b", "", kNotADirectory},
        DirectoryCase{"OwnUnderARegularFile", "", "", "file/own_db", kNotADirectory},
        DirectoryCase{"OwnIsARegularFile", "", "", "file", kFileExists}),
    [](const auto& info) { return info.param.name; });

TEST(OpenOwnStoreTest, MissingStoreIsCreatedWithItsParents) {
  test::TempDir dir;
  const fs::path own = dir.path() / "a" / "b" / "own_db";
  // A known mask during the open lets the parents' mode be checked: 0750 is 0777 with the mask 027
  // cleared. The old mask is restored at once.
  const mode_t old_mask = ::umask(027);
  auto opened = open_own_store(own);
  ::umask(old_mask);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  // A store made this way is a primary, and it starts empty: no latest time and no closes.
  EXPECT_FALSE(opened.value()->secondary());
  EXPECT_TRUE(fs::exists(own / "CURRENT"));
  EXPECT_EQ(fs::status(dir.path() / "a").permissions(), fs::perms(0750));
  EXPECT_EQ(latest_candle_time(*opened.value(), "EURUSD"), std::nullopt);
  EXPECT_TRUE(load_recent_closes(*opened.value(), "EURUSD").empty());
}

TEST(OpenOwnStoreTest, StoreHeldByAnotherHandleGivesRocksDbsText) {
  test::TempDir dir;
  // The builder keeps a read-write handle on the path until it is destroyed, so RocksDB's lock
  // makes the second open fail.
  CandleStoreBuilder holder(dir.file("own_db"));
  auto opened = open_own_store(dir.file("own_db"));
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().text.starts_with("Error { message: \"IO error: "))
      << opened.error().text;
}

TEST(OpenOwnStoreTest, CatchUpOnAPrimaryFails) {
  test::TempDir dir;
  auto opened = open_own_store(dir.file("own_db"));
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Result<void> caught = opened.value()->catch_up_with_primary();
  ASSERT_FALSE(caught.ok());
  // RocksDB's own status text, not wrapped in the debug form.
  EXPECT_EQ(caught.error().text, "Not implemented: Supported only by secondary instance");
}

using SecondaryViewTest = test::SiblingViewFixture;

TEST_F(SecondaryViewTest, CatchUpShowsCandlesWrittenAfterTheOpen) {
  sibling_.put_series("XAUUSD", 1, 3).flush();
  sibling_.put("XAUUSD", make_candle(4, 4.0));  // only in the write-ahead log
  // The view opens after both writes and already sees the unflushed time 4, which only the
  // write-ahead log holds.
  CandleStore& view = open_view();
  EXPECT_TRUE(view.secondary());
  EXPECT_EQ(visible_closes(view, "XAUUSD"), (std::vector<double>{1.0, 2.0, 3.0, 4.0}));

  // One flushed and one unflushed candle after the open; one catch-up brings in both.
  sibling_.put("XAUUSD", make_candle(5, 5.0)).flush();
  sibling_.put("XAUUSD", make_candle(6, 6.0));
  ASSERT_TRUE(view.catch_up_with_primary().ok());
  EXPECT_EQ(visible_closes(view, "XAUUSD"), (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
}

TEST_F(SecondaryViewTest, ViewSurvivesTheSiblingsCompactions) {
  // The sibling then writes 50 more, deletes time 1 and compacts the whole range. The catch-up
  // must show 100 closes: 99 left of times 1 to 100, plus 200 from the log.
  sibling_.put_series("XAGUSD", 1, 50).flush();
  CandleStore& view = open_view();
  // Made before the sibling changes anything, so it pins the 50 candles the view held at open.
  std::unique_ptr<rocksdb::Iterator> old_view(
      underlying_database(view).NewIterator(rocksdb::ReadOptions()));

  sibling_.put_series("XAGUSD", 51, 50).flush();
  sibling_.remove(candle_key("XAGUSD", 1)).flush();
  ASSERT_TRUE(sibling_.db().CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr).ok());
  sibling_.put("XAGUSD", make_candle(200, 200.0));
  ASSERT_TRUE(view.catch_up_with_primary().ok());

  std::vector<double> closes = visible_closes(view, "XAGUSD");
  ASSERT_EQ(closes.size(), 100u);
  EXPECT_EQ(closes.front(), 2.0);
  EXPECT_EQ(closes.back(), 200.0);
  // An iterator made before the catch-up still reads its own view.
  std::size_t old_count = 0;
  // SeekToFirst covers every key, not only XAGUSD's, but this store only ever holds XAGUSD
  // candles.
  for (old_view->SeekToFirst(); old_view->Valid(); old_view->Next()) ++old_count;
  EXPECT_TRUE(old_view->status().ok()) << old_view->status().ToString();
  EXPECT_EQ(old_count, 50u);
}

TEST_F(SecondaryViewTest, NothingIsWrittenIntoTheSiblingsDirectory) {
  sibling_.put_series("TSLA", 1, 5).flush();
  // Taken after the flush and before the view opens, so any file the view adds would show as a
  // difference.
  const std::vector<std::string> before = entries_of(sibling_.path());
  CandleStore& view = open_view();
  ASSERT_TRUE(view.catch_up_with_primary().ok());
  // The view is closed first, so that whatever it writes on closing is counted too.
  view_.reset();
  EXPECT_EQ(entries_of(sibling_.path()), before);
  // Nor into its own: its info log is dropped.
  EXPECT_TRUE(fs::is_empty(dir_.file("kline_secondary")));
}

}  // namespace
}  // namespace ps

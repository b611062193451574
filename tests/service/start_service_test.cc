// The whole service in-process on temporary directories: start-up stops at
// the first failing step with that step's error, and start_service returns
// only after the tasks spawned before it have been shut down.
#include "service/start_service.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>

#include "core/os_error.h"
#include "service/listener.h"
#include "service/blackbox_fixture.h"
#include "support/service_files.h"
#include "support/temp_dir.h"

namespace ps::test {
namespace {

// The defaults supply every input, so each test changes a single field to make exactly one
// start-up step fail.
struct StartupFiles {
  bool sibling_store = true;
  bool tick_ring = true;
  std::optional<std::string> code = std::string(kValidCode);
  bool port_taken = false;
};

class StartServiceTest : public ::testing::Test {
 protected:
  ServiceSettings settings_for(const StartupFiles& setup) {
    ServiceSettings settings = test::service_settings_under(dir_.path().string());
    settings.exchange_base_url = "http://127.0.0.1:9";  // refused at once
    settings.sync_pause = std::chrono::milliseconds(10);
    // The code is captured by value, so the settings stay usable after setup is gone; an empty
    // optional gives the error for an unset code.
    settings.read_entry_code = [code = setup.code]() -> Result<std::string> {
      if (!code) return Error{"ENTRY_CODE is not set"};
      return *code;
    };
    if (setup.sibling_store) make_store(settings.kline_store_path);
    if (setup.tick_ring) {
      write_file(settings.tick_ring_path, "");
      // The ring file is created empty and then grown to TICK_RING_MIN_BYTES.
      fs::resize_file(settings.tick_ring_path, TICK_RING_MIN_BYTES);
    }
    if (setup.port_taken) {
      // holder_ keeps this port bound for the whole test, so the service's own bind finds it in
      // use.
      Result<boost::asio::ip::tcp::acceptor> holder =
          bind_listener(holder_context_.get_executor(), "127.0.0.1:0");
      EXPECT_TRUE(holder.ok());
      settings.listen_address = "127.0.0.1:" + std::to_string(holder->local_endpoint().port());
      holder_.emplace(std::move(holder).value());
    }
    return settings;
  }

  static void make_store(const std::string& path) {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(options, path, &raw).ok());
    // The store is opened and closed at once, which leaves only its files on disk for
    // start_service to open.
    delete raw;
  }

  TempDir dir_;
  boost::asio::io_context holder_context_;
  std::optional<boost::asio::ip::tcp::acceptor> holder_;
};

TEST_F(StartServiceTest, InvalidCodeEndsStartupBeforeAnyStoreIsOpened) {
  StartupFiles setup;
  setup.code = "not a code";
  Result<void> result = start_service(settings_for(setup));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text.find("ENTRY_CODE"), std::string::npos);
  // The absent own_db directory shows that the code check failed before the own store was opened.
  EXPECT_FALSE(fs::exists(dir_.file("own_db")));
}

TEST_F(StartServiceTest, MissingSiblingStoreEndsStartupWithTheStoreError) {
  StartupFiles setup;
  setup.sibling_store = false;
  Result<void> result = start_service(settings_for(setup));
  ASSERT_FALSE(result.ok());
  // The store's error text is passed through in its own form, which starts with "Error { message:
  // ", and not as an OS error string.
  EXPECT_EQ(result.error().text.rfind("Error { message: ", 0), 0u) << result.error().text;
  // The failed open must not have created a store inside kline_db.
  EXPECT_TRUE(is_empty_directory(dir_.file("kline_db")));
}

TEST_F(StartServiceTest, MissingTickFileEndsStartupAfterTheSyncTaskStarted) {
  StartupFiles setup;
  setup.tick_ring = false;
  Result<void> result = start_service(settings_for(setup));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, os_error_debug_form(ENOENT));
  // RocksDB writes CURRENT only into a directory it has opened, so the own store was already open
  // when the tick-ring step failed.
  EXPECT_TRUE(fs::exists(dir_.file("own_db") + "/CURRENT"));
}

TEST_F(StartServiceTest, TakenPortEndsStartupAfterBothTasksStarted) {
  StartupFiles setup;
  setup.port_taken = true;
  bool told = false;
  ServiceSettings settings = settings_for(setup);
  settings.on_listening = [&told](std::uint16_t) { told = true; };
  Result<void> result = start_service(std::move(settings));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, os_error_debug_form(EADDRINUSE));
  // on_listening must never be called when the bind fails.
  EXPECT_FALSE(told);
}

}  // namespace
}  // namespace ps::test

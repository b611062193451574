// The install step and the systemd unit: `cmake --install` into a staging
// root (DESTDIR) puts the binary and the unit in place, the unit holds what a
// deployment needs and names the installed binary and the configured sibling
// paths, and `systemd-analyze verify` has nothing to say about it (where the
// machine has systemd-analyze).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// Runs `executable` with `arguments` to its end; gives its exit status and
// standard error (-1 when it runs longer than two minutes).
std::pair<int, std::string> run(const std::string& executable, std::vector<std::string> arguments,
                                std::vector<std::string> environment) {
  ProcessOptions options;
  options.executable = executable;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.stdout_setup = StreamSetup::kNull;
  ChildProcess child(options);
  const auto status = child.wait_for_exit(120s);
  if (!status) return {-1, "did not end within 120 s"};
  return {status->exited ? status->code : 128 + status->code, child.stderr_text()};
}

class UnitFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto [status, errors] =
        run(CMAKE_COMMAND, {"--install", BUILD_DIR}, {"DESTDIR=" + staging_.path().string()});
    ASSERT_EQ(status, 0) << errors;
    unit_ = read_file(staged(INSTALLED_UNIT));
  }

  std::string staged(const std::string& path) const { return staging_.path().string() + path; }

  TempDir staging_;
  std::string unit_;
};

TEST_F(UnitFileTest, InstallPutsTheBinaryAndAUnitForItInPlace) {
  EXPECT_EQ(::access(staged(INSTALLED_BINARY).c_str(), X_OK), 0) << INSTALLED_BINARY;
  const std::string lines[] = {
      std::string("ExecStart=") + INSTALLED_BINARY,
      "StateDirectory=price_socket",
      "WorkingDirectory=%S/price_socket",
      "LoadCredential=entry_code:/etc/price_socket/entry_code",
      "Restart=on-failure",
      "LimitRTPRIO=1",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      std::string("ReadOnlyPaths=-") + KLINE_STORE_PATH,
      std::string("ReadOnlyPaths=-") + DAILY_REFS_PATH,
      std::string("ReadOnlyPaths=-") + TICK_RING_PATH,
  };
  for (const std::string& line : lines) EXPECT_TRUE(has_line(unit_, line)) << line << "\n" << unit_;

  // Room for tens of thousands of clients, one descriptor each.
  const std::size_t limit = unit_.find("\nLimitNOFILE=");
  ASSERT_NE(limit, std::string::npos) << unit_;
  EXPECT_GE(std::stoul(unit_.substr(limit + 13)), 50000u);
}

TEST_F(UnitFileTest, SystemdFindsNothingWrongWithTheUnit) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify checks that ExecStart names an executable: the staged copy.
  std::string unit = unit_;
  const std::size_t exec_start = unit.find("\nExecStart=");
  ASSERT_NE(exec_start, std::string::npos) << unit;
  unit.replace(exec_start, unit.find('\n', exec_start + 1) - exec_start,
               "\nExecStart=" + staged(INSTALLED_BINARY));
  TempDir units;
  const std::string path = units.file("price_socket.service");
  std::ofstream(path, std::ios::binary) << unit;
  // It exits 0 even for a value it ignores, but then says so.
  const auto [status, errors] = run(analyze, {"verify", path}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace ps::test

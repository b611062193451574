// The install step and the systemd unit: `cmake --install` into a staging
// root (DESTDIR) puts the binary and the unit in place, the unit holds what a
// deployment needs and names the installed binary and the configured sibling
// paths, `systemd-analyze verify` has nothing to say about it, and
// `systemd-analyze security` rates its exposure at most 3.0 (where the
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

struct Ran {
  int status;  // -1 when it ran longer than two minutes
  std::string out;
  std::string errors;
};

// Runs `executable` with `arguments` to its end.
Ran run(const std::string& executable, std::vector<std::string> arguments,
        std::vector<std::string> environment) {
  ProcessOptions options;
  options.executable = executable;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  ChildProcess child(options);
  const auto status = child.wait_for_exit(120s);
  if (!status) return {-1, child.stdout_text(), "did not end within 120 s"};
  return {status->exited ? status->code : 128 + status->code, child.stdout_text(),
          child.stderr_text()};
}

const std::string kAnalyze = "/usr/bin/systemd-analyze";

class UnitFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Ran install =
        run(CMAKE_COMMAND, {"--install", BUILD_DIR}, {"DESTDIR=" + staging_.path().string()});
    ASSERT_EQ(install.status, 0) << install.errors;
    unit_ = read_file(staged(INSTALLED_UNIT));
  }

  std::string staged(const std::string& path) const { return staging_.path().string() + path; }

  // The installed unit, written where systemd-analyze reads it, with
  // ExecStart naming the staged binary (verify checks that it is executable).
  std::string unit_for_analyze() {
    std::string unit = unit_;
    const std::size_t exec_start = unit.find("\nExecStart=");
    EXPECT_NE(exec_start, std::string::npos) << unit;
    if (exec_start != std::string::npos) {
      unit.replace(exec_start, unit.find('\n', exec_start + 1) - exec_start,
                   "\nExecStart=" + staged(INSTALLED_BINARY));
    }
    const std::string path = units_.file("price_socket.service");
    std::ofstream(path, std::ios::binary) << unit;
    return path;
  }

  TempDir staging_;
  TempDir units_;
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
  if (::access(kAnalyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // It exits 0 even for a value it ignores, but then says so.
  const Ran verify = run(kAnalyze, {"verify", unit_for_analyze()}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(verify.status, 0) << verify.errors;
  EXPECT_EQ(verify.errors, "");
}

// The unit takes away what the service never uses: systemd rates what is
// left open to it from 0.0 (nothing) to 10.0 (everything).
TEST_F(UnitFileTest, SystemdRatesTheUnitsExposureAtMostThree) {
  if (::access(kAnalyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  const Ran security =
      run(kAnalyze, {"security", "--offline=true", unit_for_analyze()}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(security.status, 0) << security.errors;
  const std::string overall = "Overall exposure level for price_socket.service: ";
  const std::size_t at = security.out.find(overall);
  ASSERT_NE(at, std::string::npos) << security.out;
  EXPECT_LE(std::stod(security.out.substr(at + overall.size())), 3.0) << security.out;
}

}  // namespace
}  // namespace ps::test

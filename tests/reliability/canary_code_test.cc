// The access code never appears in anything the service shows: its output,
// its errors or its command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace ps::test {
namespace {

constexpr const char* kCanary = "CANARY_CODE_7Q2Z9X4W1V8T5S3R";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CanaryCodeTest, NeverShownInOutputErrorsOrCommandLine) {
  TempDir dir;
  ServiceProcessOptions options;
  options.root = dir.path().string();
  options.entry_code = kCanary;
  ServiceProcess service(options);

  // Admitted and refused clients both pass through the code's check.
  WsClient admitted;
  ASSERT_TRUE(admitted.connect(service.port(), service.admitted_target()));
  ASSERT_TRUE(admitted.next_message().has_value());
  WsClient refused;
  EXPECT_FALSE(refused.connect(service.port(), "/?code=CANARY_CODE_7Q2Z9X4W1V8T5S3X"));

  const std::string cmdline = read_all("/proc/" + std::to_string(service.pid()) + "/cmdline");
  service.child().kill();
  const std::string out = service.child().stdout_text();
  const std::string err = service.child().stderr_text();
  EXPECT_EQ(out.find(kCanary), std::string::npos);
  EXPECT_EQ(err.find(kCanary), std::string::npos);
  EXPECT_EQ(cmdline.find(kCanary), std::string::npos);
  EXPECT_FALSE(cmdline.empty());
}

}  // namespace
}  // namespace ps::test

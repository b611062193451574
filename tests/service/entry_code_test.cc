// The access code's form, and where it is read from.
#include "service/entry_code.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "service/blackbox_fixture.h"
#include "support/temp_dir.h"

namespace ps::test {
namespace {

TEST(CheckEntryCodeTest, PassesOnlyTwentyEightCodeCharacters) {
  struct Case {
    std::string code;
    bool passes;
  };
  // The NUL case is built with an explicit length of 28 so the NUL byte counts. 'É' brings 26
  // letters to 28 bytes, so the length test alone would pass it and only the character test
  // refuses it.
  const Case cases[] = {
      {std::string(kValidCode), true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01", true},
      {"0123456789_0123456789_012345", true},
      {"____________________________", true},
      {"", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0", false},    // 27
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012", false},  // 29
      {"abcdefghijklmnopqrstuvwxyz01", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0-", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0 ", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0\n", false},
      {std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0\0", 28), false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC3\x89", false},  // 'É' takes two bytes
  };
  for (const Case& c : cases) {
    Result<void> checked = check_entry_code(c.code);
    EXPECT_EQ(checked.ok(), c.passes) << '"' << c.code << '"';
    if (!checked.ok()) {
      EXPECT_NE(checked.error().text.find("ENTRY_CODE"), std::string::npos);
      // An empty code is skipped because find("") would match at 0.
      if (!c.code.empty()) {
        EXPECT_EQ(checked.error().text.find(c.code), std::string::npos);
      }
    }
  }
}

class ReadEntryCodeTest : public ::testing::Test {
 protected:
  // Both variables are cleared so that the runner's own environment cannot decide a test. TearDown
  // repeats this to leave the process clean for the tests that follow.
  void SetUp() override {
    ::unsetenv("CREDENTIALS_DIRECTORY");
    ::unsetenv("ENTRY_CODE");
  }
  void TearDown() override { SetUp(); }
  TempDir dir_;
};

TEST_F(ReadEntryCodeTest, TakesTheEnvironmentVariableUnchanged) {
  ::setenv("ENTRY_CODE", "anything\n", 1);
  Result<std::string> code = read_entry_code();
  ASSERT_TRUE(code.ok());
  // read_entry_code returns the value as found; the form is checked separately by
  // check_entry_code.
  EXPECT_EQ(code.value(), "anything\n");
}

TEST_F(ReadEntryCodeTest, MissingVariableIsNamed) {
  Result<std::string> code = read_entry_code();
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().text, "ENTRY_CODE is not set");
}

TEST_F(ReadEntryCodeTest, CredentialFileWinsAndLosesOneTrailingLineFeed) {
  ::setenv("ENTRY_CODE", "FROM_THE_ENVIRONMENT", 1);
  ::setenv("CREDENTIALS_DIRECTORY", dir_.path().c_str(), 1);
  write_file(dir_.path() / "entry_code", "FROM_THE_FILE\n\n");
  Result<std::string> code = read_entry_code();
  ASSERT_TRUE(code.ok());
  // Only one trailing line feed is removed: "FROM_THE_FILE\n\n" becomes "FROM_THE_FILE\n". The
  // environment's value is ignored once the directory is set.
  EXPECT_EQ(code.value(), "FROM_THE_FILE\n");
}

TEST_F(ReadEntryCodeTest, UnreadableCredentialFileIsNamedWithoutItsContent) {
  ::setenv("CREDENTIALS_DIRECTORY", dir_.path().c_str(), 1);
  Result<std::string> code = read_entry_code();
  ASSERT_FALSE(code.ok());
  EXPECT_NE(code.error().text.find("ENTRY_CODE"), std::string::npos);
  // No ENTRY_CODE is set here, so the error comes from the missing file itself, shown by NotFound.
  EXPECT_NE(code.error().text.find("NotFound"), std::string::npos) << code.error().text;
  fs::create_directory(dir_.path() / "entry_code");  // a directory cannot be read as a file
  code = read_entry_code();
  ASSERT_FALSE(code.ok());
  EXPECT_NE(code.error().text.find("IsADirectory"), std::string::npos) << code.error().text;
}

}  // namespace
}  // namespace ps::test

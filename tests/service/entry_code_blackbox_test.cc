// How the real executable takes its access code: from the environment, or
// from systemd's credential file, and never showing it.
#include "service/standard_streams.h"
#include "service/blackbox_fixture.h"

namespace ps::test {
namespace {

// An environment that must stop start-up on the access code, together with the value that must
// never be shown.
struct BadCodeCase {
  const char* name;
  std::vector<std::string> environment;  // besides the sanitizer options
  std::string secret;                    // must appear in no output; "" for none
};

void PrintTo(const BadCodeCase& c, std::ostream* out) { *out << c.name; }

class BadEntryCodeTest : public BlackboxTest, public ::testing::WithParamInterface<BadCodeCase> {};

TEST_P(BadEntryCodeTest, EndsStartupNamingTheVariableButNotTheValue) {
  const BadCodeCase& c = GetParam();
  make_complete_setup();
  ChildProcess service(service_options(service_environment(c.environment)));
  ExitStatus status = run_to_exit(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  // The start-up line is printed even though start-up then fails, so it is written before the code
  // is checked.
  EXPECT_EQ(service.stdout_text(), STARTUP_LINE);
  std::string error = service.stderr_text();
  EXPECT_EQ(error.rfind("Error: ", 0), 0u) << error;
  EXPECT_NE(error.find("ENTRY_CODE"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
  // An empty secret is skipped because find("") returns 0 and the check would always fail.
  if (!c.secret.empty()) {
    EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
    EXPECT_EQ(service.stdout_text().find(c.secret), std::string::npos);
  }
  // Checked before anything else is opened.
  EXPECT_FALSE(fs::exists(own_store_dir()));
  // kline_secondary_dir missing too shows the code is checked before the sibling store is opened.
  EXPECT_FALSE(fs::exists(kline_secondary_dir()));
}

// The lower-case and hyphen values are 28 characters long, so they fail on their characters alone.
// The 27 and 29 character values sit one on each side of ENTRY_CODE_LENGTH.
INSTANTIATE_TEST_SUITE_P(Codes, BadEntryCodeTest,
                         ::testing::Values(BadCodeCase{"Missing", {}, ""},
                                           BadCodeCase{"Empty", {"ENTRY_CODE="}, ""},
                                           BadCodeCase{"TwentySevenCharacters",
                                                       {"ENTRY_CODE=SECRET_27_CHARACTERS_ABCDEF"},
                                                       "SECRET_27_CHARACTERS_ABCDEF"},
                                           BadCodeCase{"TwentyNineCharacters",
                                                       {"ENTRY_CODE=SECRET_29_CHARACTERS_ABCDEFGH"},
                                                       "SECRET_29_CHARACTERS_ABCDEFGH"},
                                           BadCodeCase{"LowerCase",
                                                       {"ENTRY_CODE=secret_lower_case_abcdefghij"},
                                                       "secret_lower_case_abcdefghij"},
                                           BadCodeCase{"Hyphen",
                                                       {"ENTRY_CODE=SECRET-WITH-HYPHENS-ABCDEFGH"},
                                                       "SECRET-WITH-HYPHENS-ABCDEFGH"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One credential directory setup. An absent file means the directory exists without entry_code,
// and starts says whether the service should come up.
struct CredentialCase {
  const char* name;
  std::optional<std::string> file;  // content of entry_code; none: no file
  std::vector<std::string> extra_environment;
  bool starts;
};

void PrintTo(const CredentialCase& c, std::ostream* out) { *out << c.name; }

class CredentialFileTest : public BlackboxTest,
                           public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(CredentialFileTest, TakesTheCodeFromTheCredentialDirectory) {
  const CredentialCase& c = GetParam();
  make_complete_setup();
  fs::path credentials = blackbox_root() / "credentials";
  fs::create_directories(credentials);
  if (c.file) write_file(credentials / "entry_code", *c.file);
  std::vector<std::string> environment = c.extra_environment;
  // CREDENTIALS_DIRECTORY points the service at the directory and is set in every case.
  environment.push_back("CREDENTIALS_DIRECTORY=" + credentials.string());
  ProcessOptions options = service_options(service_environment(environment));

  if (c.starts) {
    auto service = start_listening(options);
    // The code from the file is the one that clients must present.
    EXPECT_TRUE(is_switching(raw_upgrade(kBlackboxPort, code_target())));
    // The other code is well formed (28 characters of the allowed kind), so its refusal shows the
    // file's code, not merely a valid form, is required.
    EXPECT_FALSE(is_switching(raw_upgrade(kBlackboxPort, "/?code=ANOTHER_CODE_0123456789ABCDE")));
    EXPECT_EQ(service->stderr_text(), "");
    return;
  }
  ChildProcess service(options);
  ExitStatus status = run_to_exit(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  std::string error = service.stderr_text();
  EXPECT_NE(error.find("ENTRY_CODE"), std::string::npos) << error;
  // Even when the file holds the valid code with extra bytes, the code must not appear in the
  // report.
  EXPECT_EQ(error.find(kValidCode), std::string::npos) << error;
}

// kCode is a std::string because std::string_view has no operator+ to append the line feeds below.
const std::string kCode(kValidCode);

// Exactly one trailing line feed is removed. Two line feeds leave one behind, and a carriage
// return stays, so both fail the form check. A missing file fails even when ENTRY_CODE holds a
// valid code, so there is no fallback to the environment once CREDENTIALS_DIRECTORY is set.
INSTANTIATE_TEST_SUITE_P(
    Files, CredentialFileTest,
    ::testing::Values(
        CredentialCase{"TrailingLineFeed", kCode + "\n", {}, true},
        CredentialCase{"NoLineFeed", kCode, {}, true},
        CredentialCase{"FileWinsOverEnvironment",
                       kCode + "\n",
                       {"ENTRY_CODE=ANOTHER_CODE_0123456789ABCDE"},
                       true},
        CredentialCase{"TwoLineFeeds", kCode + "\n\n", {}, false},
        CredentialCase{"CarriageReturn", kCode + "\r\n", {}, false},
        CredentialCase{"EmptyFile", "", {}, false},
        CredentialCase{"NoFileDespiteEnvironment", std::nullopt, {"ENTRY_CODE=" + kCode}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ps::test

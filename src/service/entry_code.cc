/*
 * Reads the access code from the credential file in $CREDENTIALS_DIRECTORY when that variable is
 * set and non-empty, otherwise from the ENTRY_CODE variable. check_entry_code then accepts it only
 * at ENTRY_CODE_LENGTH characters of A-Z, 0-9 and '_'. Error texts name the path or the rule,
 * never the content.
 */
#include "service/entry_code.h"

#include <cstdlib>

#include "core/descriptor_io.h"
#include "core/os_error.h"
#include "core/settings.h"

namespace ps {
namespace {

// Far more than a valid code; a longer file fails the length check anyway.
constexpr std::size_t kCredentialReadLimit = 4096;

Result<std::string> read_credential_file(const std::string& path) {
  std::string content;
  if (int error = read_whole_file(path, content, kCredentialReadLimit); error != 0) {
    return Error{"ENTRY_CODE could not be read from " + debug_quoted(path) + ": " +
                 os_error_debug_form(error)};
  }
  // Only one line feed goes, so a file ending in "\r\n" keeps its '\r' and then fails
  // check_entry_code.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

bool is_code_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Result<std::string> read_entry_code() {
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (credentials != nullptr && *credentials != '\0') {
    return read_credential_file(std::string(credentials) + "/" +
                                std::string(ENTRY_CODE_CREDENTIAL));
  }
  const char* value = std::getenv("ENTRY_CODE");
  // A set but empty variable gets through here and is refused by check_entry_code.
  if (value == nullptr) return Error{"ENTRY_CODE is not set"};
  return std::string(value);
}

Result<void> check_entry_code(std::string_view code) {
  if (code.empty()) return Error{"ENTRY_CODE is empty"};
  // The length result is folded into every character test, so any length mismatch fails even when
  // all characters are valid.
  bool well_formed = code.size() == ENTRY_CODE_LENGTH;
  for (char c : code) well_formed = well_formed && is_code_character(c);
  if (!well_formed) {
    return Error{"ENTRY_CODE must be " + std::to_string(ENTRY_CODE_LENGTH) +
                 " characters, each A-Z, 0-9 or _"};
  }
  return success();
}

}  // namespace ps

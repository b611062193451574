// The access code that clients must present, ENTRY_CODE. It is the one
// setting not built into the service: the deployment hands it over at start,
// as systemd's credential file `entry_code` in $CREDENTIALS_DIRECTORY when
// that variable is set, otherwise as the environment variable ENTRY_CODE.
//
// No error text made here ever contains the code or any part of it.
// Called from the main thread during start-up.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace ps {

// Name of the credential file inside $CREDENTIALS_DIRECTORY.
inline constexpr std::string_view ENTRY_CODE_CREDENTIAL = "entry_code";

// Reads the code from the credential file (one trailing line feed stripped)
// or the environment, unchecked.
Result<std::string> read_entry_code();

// Passes exactly ENTRY_CODE_LENGTH characters of A-Z, 0-9 and '_'. An empty
// code would admit every client, so it never passes.
Result<void> check_entry_code(std::string_view code);

}  // namespace ps

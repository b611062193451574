// Creation of a store's directory before the store is opened.
//
// Internal to the store library. Synchronous; callable from any thread.
#pragma once

#include <string>

#include "core/result.h"

namespace ps {

// Creates `path` and every missing parent with mode 0777 (before the process's
// file-creation mask); an existing directory is accepted unchanged. The error
// is the store's text "Failed to create RocksDB directory: `<os error>`.",
// not yet in its debug form.
Result<void> create_store_directory(const std::string& path);

}  // namespace ps

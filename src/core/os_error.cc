/*
 * Turns errno values into the text `Os { code, kind, message }`. os_error_kind names the kind,
 * debug_quoted escapes the strerror message, and os_error_debug_form joins these with the number.
 */
#include "core/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ps {

std::string_view os_error_kind(int error_number) {
  switch (error_number) {
    case ENOENT: return "NotFound";
    case EACCES: case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EMFILE: case ENFILE: return "Uncategorized";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOSYS: return "Unsupported";
    // Any number not listed above, including 0, gives Uncategorized.
    default: return "Uncategorized";
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Reading the bytes as unsigned char keeps those above 0x7f from turning negative, so they are
  // copied unchanged and UTF-8 sequences in the message survive.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The message comes from std::strerror, so its wording follows the C library and locale in use.
std::string os_error_debug_form(int error_number) {
  return "Os { code: " + std::to_string(error_number) + ", kind: " +
         std::string(os_error_kind(error_number)) +
         ", message: " + debug_quoted(std::strerror(error_number)) + " }";
}

}  // namespace ps

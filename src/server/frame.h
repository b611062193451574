// WebSocket framing on the server side: the frames we send (unmasked, one
// final frame per message) and a small reader for what clients send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ps {

// A complete text frame holding `payload`.
std::string text_frame(std::string_view payload);

}  // namespace ps

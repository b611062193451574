// The settings chosen when the executable was built (CMake cache variables).
#include "core/settings.h"

namespace ps {

const std::string_view DAILY_REFS_PATH = SETTING_DAILY_REFS_PATH;
const std::string_view KLINE_STORE_PATH = SETTING_KLINE_STORE_PATH;
const std::string_view KLINE_SECONDARY_PATH = SETTING_KLINE_SECONDARY_PATH;
const std::string_view OWN_STORE_PATH = SETTING_OWN_STORE_PATH;
const std::string_view TICK_RING_PATH = SETTING_TICK_RING_PATH;
const std::string_view LISTEN_ADDRESS = SETTING_LISTEN_ADDRESS;
const std::string_view EXCHANGE_BASE_URL = SETTING_EXCHANGE_BASE_URL;
const std::uint64_t SYNC_PAUSE_SECS = SETTING_SYNC_PAUSE_SECS;

}  // namespace ps

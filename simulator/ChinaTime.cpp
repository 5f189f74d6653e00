/*
 * Shifts the clock eight hours and formats it as UTC, so the host's time zone plays no part; text
 * over 31 characters comes back empty.
 */
#include "simulator/ChinaTime.h"

#include <chrono>
#include <ctime>

namespace paydesk::simulator {

std::string ChinaTime(const char* format) {
  const auto now = std::chrono::system_clock::now() + std::chrono::hours(8);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

}  // namespace paydesk::simulator

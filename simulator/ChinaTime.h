#pragma once

// The gateway keeps China Standard Time (UTC+8) in its time stamps and bill dates.

#include <string>

namespace paydesk::simulator {

// The current time in China, formatted with strftime (for example "%Y%m%d%H%M%S").
std::string ChinaTime(const char* format);

}  // namespace paydesk::simulator

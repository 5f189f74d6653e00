#pragma once

#include <string>

#include "payclient/AnswerXml.h"

namespace paydesk::cli {

// The content of a file, or of standard input for "-" or the empty path. Throws UsageError
// when the file cannot be read or is larger than the limit.
std::string ReadInput(const std::string& path, std::size_t limit = 16 * 1024 * 1024);

// The input parsed as a flat XML document; UsageError naming the input when it is not one.
AnswerXml ParseDocument(const std::string& text, const std::string& path);

}  // namespace paydesk::cli

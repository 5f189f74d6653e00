/*
 * Reads a whole file or standard input into memory and parses it as flat XML, reporting bad input
 * as a UsageError that names its source.
 */
#include "cli/InputText.h"

#include <fstream>
#include <iostream>

#include "cli/UsageError.h"
#include "payclient/PayError.h"

namespace paydesk::cli {

std::string ReadInput(const std::string& path, std::size_t limit) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (!path.empty() && path != "-") {
    file.open(path, std::ios::binary);
    if (!file) throw UsageError("cannot read " + path);
    in = &file;
  }
  std::string content;
  char buffer[65536];
  // The last, short read fails but still delivers bytes, so gcount is checked too: of 65537 bytes,
  // the second read brings 1.
  while (in->read(buffer, sizeof buffer) || in->gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in->gcount()));
    // Checked after each block, so at most one block beyond the limit is held; exactly the limit
    // passes.
    if (content.size() > limit) {
      throw UsageError((path.empty() || path == "-" ? std::string("standard input") : path) +
                       " is larger than " + std::to_string(limit) + " bytes");
    }
  }
  return content;
}

AnswerXml ParseDocument(const std::string& text, const std::string& path) {
  // The path serves the messages here; nothing is opened.
  const std::string name = path.empty() || path == "-" ? std::string("standard input") : path;
  try {
    AnswerXml document = AnswerXml::Parse(text);
    for (const AnswerXml::Field& field : document.Fields()) {
      if (field.hasChildElements) {
        throw UsageError(name + ": field " + field.name + " holds elements in place of text");
      }
    }
    return document;
  } catch (const PayError& error) {
    throw UsageError(name + " is not an XML document: " + error.what());
  }
}

}  // namespace paydesk::cli

#pragma once
// Stream titles as listeners' players will show them.
#include <string>

// Typographic punctuation replaced by its plain look-alike (’ ‘ → ', “ ” → ", — – → -,
// … → ..., no-break and thin spaces → space), so that a title survives a server that keeps
// only Latin-1. Everything else, accented letters included, is left as it is. UTF-8 in and out.
std::string withPlainPunctuation(const std::string& utf8);

// A title that cannot close the field listeners' players read it from. Icecast and SHOUTcast
// put it unescaped in the ICY metadata's StreamTitle='...'; and players end the field at the
// first "';": an apostrophe followed (after blanks) by ';' keeps the apostrophe, the ';'
// becomes ','. Every other character, apostrophes and semicolons included, is kept.
std::string withoutFieldEnd(const std::string& utf8);

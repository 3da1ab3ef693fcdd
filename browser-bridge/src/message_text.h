// The text of a message to a browser: compact JSON with the members of every object in
// ascending byte order of their names, byte for byte what morvel_base::json::append_canonical
// writes. Long strings (a library store is megabytes of JSON inside one string, a quotation
// mark every few bytes) are escaped sixteen bytes at a time into a buffer of their own and
// appended in large pieces, instead of piece by piece.
//
//   std::string text;
//   append_message(text, reply);
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace morvel_browser_bridge::server {

// Appends the canonical text of `value` to `out`.
void append_message(std::string& out, const boost::json::value& value);

// Appends the JSON string literal of `text`, as morvel_base::json::append_string does.
void append_long_string(std::string& out, std::string_view text);

}  // namespace morvel_browser_bridge::server

// The one tokenizer of the lexical index. Token lists it makes are stored in
// the lexical sidecar and matched against query tokens, so any change to the
// rule changes stored data and query results alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirldb::lexical {

// Lower-cases `text` with the full Unicode lower-case mapping and returns, in
// order and with duplicates, its maximal runs of ASCII letters and digits
// joined by single "-", "." or "/" characters ("e-mail", "1.2.3", "a/b").
// Every other character, non-ASCII letters and digits included, separates
// tokens. Never fails.
std::vector<std::string> tokenize(std::string_view text);

}  // namespace mirldb::lexical

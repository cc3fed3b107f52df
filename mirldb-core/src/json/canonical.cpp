/*
 * Produces the canonical and the pretty text of a JSON value. The canonical form is handed
 * straight to the shared writer, while the pretty form is built here by a recursive walk that
 * appends to one string. Scalars use the compact writer's helpers or plain integer conversion, so
 * only the layout of containers is decided here.
 */
#include "mirldb-core/src/json/canonical.h"

#include "mirldb-core/src/json/writer.h"

namespace mirldb::json {
namespace {

// `depth` is the level of the line on which the value starts. That line's indent is already
// written, so the value adds blanks only for its inner lines and its closing bracket.
void append_pretty(std::string& out, const Value& value, int depth) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += value.as_bool() ? "true" : "false";
      return;
    case Kind::kUnsigned:
      out += std::to_string(value.as_u64());
      return;
    case Kind::kNegative:
      out += std::to_string(value.as_negative());
      return;
    case Kind::kDouble:
      append_compact_f64(out, value.as_double());
      return;
    case Kind::kString:
      append_compact_string(out, value.as_string());
      return;
    case Kind::kArray: {
      const Array& items = value.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The comma goes before each later element, so none trails the last one.
        if (i > 0) out.push_back(',');
        newline(depth + 1);
        append_pretty(out, items[i], depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      const std::vector<const Member*> members = members_in_key_order(value.as_object());
      if (members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        // For {"a": [1]} the member is indented by 2 blanks, the element 1 by 4, and the brackets
        // close at 2 and 0.
        newline(depth + 1);
        append_compact_string(out, members[i]->key);
        out += ": ";
        append_pretty(out, members[i]->value, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string py_canonical_json(const Value& value) { return write_canonical(value); }

std::string write_pretty_json(const Value& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

}  // namespace mirldb::json

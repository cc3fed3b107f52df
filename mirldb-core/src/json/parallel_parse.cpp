#include "mirldb-core/src/json/parallel_parse.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/pool.h"

namespace mirldb::json {

// Reads one byte range of a text whose top level is an array or an object,
// exactly as Reader::read_value would read those bytes, and hands back what
// it read in pieces that the ranges before and after it complete.
class RangeReader {
 public:
  enum class Shape : std::uint8_t { kArray, kObject };

  // The first non-blank byte after a comma between two elements of a
  // container at nesting depth 2 (an element of the top level's elements).
  struct Boundary {
    std::size_t pos = 0;
    Shape shape = Shape::kArray;  // of the container the elements are in
    friend bool operator==(const Boundary&, const Boundary&) = default;
  };

  // One top-level element (or member) as far as one range read it: the whole
  // value, or some elements of a container that other ranges continue.
  struct Piece {
    std::string key;  // in a top-level object
    bool whole = false;
    Value value;  // when whole
    bool opens = false;   // holds the container's first element (and `key`)
    bool closes = false;  // holds its last element
    Shape shape = Shape::kArray;
    Array items;     // of an array
    Object members;  // of an object
    // Elements checked and counted only, from `begin` on: those of a
    // counted member, and, while members are counted, those of any array a
    // range starts in (the range cannot tell which member it is in; one
    // that turns out not to be counted is read again).
    bool counted = false;
    std::size_t count = 0;
    std::size_t begin = 0;
  };

  struct Result {
    bool ok = false;
    bool stopped = false;  // at `end`; otherwise the text was read through to its end
    Boundary end;
    std::vector<Piece> pieces;
  };

  // `counted`: keys of the top-level array members to count, not keep.
  RangeReader(std::string_view text, Shape top,
              const std::vector<std::string_view>* counted = nullptr)
      : reader_(text), top_(top), counted_(counted) {
    reader_.describe_errors_ = false;  // a failure is reported by reading sequentially again
  }

  // REQUIRES: the first non-blank byte of the text opens the top level.
  Result read_from_start(std::size_t stop_at) {
    Result out;
    Reader& r = reader_;
    r.skip_blanks();
    if (!r.enter()) return out;
    ++r.pos_;
    r.skip_blanks();
    if (r.pos_ < r.text_.size() && r.text_[r.pos_] == closer(top_)) {
      ++r.pos_;
      --r.depth_;
      out.ok = static_cast<bool>(r.finish());
      return out;
    }
    run(State::kTopElement, Shape::kArray, stop_at, out);
    return out;
  }

  // Reads on from a boundary, as if the text before it had been read.
  Result read_from(Boundary start, std::size_t stop_at) {
    Result out;
    reader_.pos_ = start.pos;
    reader_.depth_ = 2;
    Piece& piece = out.pieces.emplace_back();
    piece.shape = start.shape;
    piece.counted = counting() && start.shape == Shape::kArray;
    run(State::kElement, start.shape, stop_at, out);
    return out;
  }

  // Whether the text from a guessed boundary reads as elements of a
  // container of its shape, as far as a few KiB of it go. A guess inside a
  // string value that holds JSON text (`"{\"a\": 1}, {\"b\": 2}"`) soon meets
  // a backslash or a quote where a key, comma or closer must stand; a range
  // started there would be read again, after the others, one such range
  // after another.
  static bool plausible(std::string_view text, Boundary at) {
    constexpr std::size_t kBytes = 4096;
    const std::string_view probe = text.substr(0, std::min(text.size(), at.pos + kBytes));
    Reader r(probe);
    r.describe_errors_ = false;
    r.pos_ = at.pos;
    r.depth_ = 2;
    // Running out of the probe's bytes is no fault: elements may be long. A
    // number or literal cut short is refused from its first byte.
    constexpr std::size_t kLongestScalar = 64;
    auto no_fault = [&] {
      return probe.size() < text.size() && r.pos_ + kLongestScalar >= probe.size();
    };
    const std::size_t size = probe.size();
    while (true) {
      if (at.shape == Shape::kObject) {
        r.skip_blanks();
        if (r.pos_ >= size || probe[r.pos_] != '"' || !r.scan_string()) return no_fault();
        r.skip_blanks();
        if (r.pos_ >= size || probe[r.pos_] != ':') return no_fault();
        ++r.pos_;
      }
      if (!r.skip_value_at_depth()) return no_fault();
      r.skip_blanks();
      if (r.pos_ >= size) return no_fault();
      if (probe[r.pos_] == closer(at.shape)) return true;
      if (probe[r.pos_] != ',') return false;
      ++r.pos_;
    }
  }

  // Reads the elements of a piece that were only counted.
  static bool read_counted(std::string_view text, Piece& piece) {
    Reader r(text);
    r.describe_errors_ = false;
    r.pos_ = piece.begin;
    r.depth_ = 2;
    piece.items.reserve(piece.count);
    for (std::size_t i = 0; i < piece.count; ++i) {
      if (i > 0) {
        r.skip_blanks();
        if (r.pos_ >= text.size() || text[r.pos_] != ',') return false;
        ++r.pos_;
      }
      auto value = r.read_value_at_depth();
      if (!value) return false;
      piece.items.push_back(std::move(value).value());
    }
    piece.counted = false;
    return true;
  }

  static char closer(Shape shape) { return shape == Shape::kArray ? ']' : '}'; }

  static bool is_counted(const std::vector<std::string_view>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }

 private:
  bool counting() const { return counted_ != nullptr && top_ == Shape::kObject; }

  enum class State : std::uint8_t { kTopElement, kAfterTopElement, kElement };

  // Mirrors the container loops of Reader::read_value_at_depth for the two
  // outer levels. Stops after the first comma between elements at depth 2
  // that leaves the position at or past `stop_at`.
  void run(State state, Shape inner, std::size_t stop_at, Result& out) {
    Reader& r = reader_;
    const std::string_view text = r.text_;
    const std::size_t size = text.size();
    auto read_key = [&](std::string& key) {
      r.skip_blanks();
      if (r.pos_ >= size || text[r.pos_] != '"') return false;
      if (!r.scan_string()) return false;
      key.assign(r.last_string_);
      r.skip_blanks();
      if (r.pos_ >= size || text[r.pos_] != ':') return false;
      ++r.pos_;
      return true;
    };
    while (true) {
      switch (state) {
        case State::kTopElement: {
          Piece piece;
          if (top_ == Shape::kObject && !read_key(piece.key)) return;
          const Token token = r.peek();
          if (token == Token::kArray || token == Token::kObject) {
            if (!r.enter()) return;
            ++r.pos_;
            r.skip_blanks();
            const Shape shape = token == Token::kArray ? Shape::kArray : Shape::kObject;
            if (r.pos_ < size && text[r.pos_] == closer(shape)) {
              ++r.pos_;
              --r.depth_;
              piece.whole = true;
              piece.value = shape == Shape::kArray ? Value(Array{}) : Value(Object{});
              out.pieces.push_back(std::move(piece));
              state = State::kAfterTopElement;
              break;
            }
            piece.opens = true;
            piece.shape = shape;
            piece.counted =
                counting() && shape == Shape::kArray && is_counted(*counted_, piece.key);
            out.pieces.push_back(std::move(piece));
            inner = shape;
            state = State::kElement;
            break;
          }
          auto value = r.read_value_at_depth();
          if (!value) return;
          piece.whole = true;
          piece.value = std::move(value).value();
          out.pieces.push_back(std::move(piece));
          state = State::kAfterTopElement;
          break;
        }
        case State::kAfterTopElement: {
          r.skip_blanks();
          if (r.pos_ >= size) return;
          const char c = text[r.pos_];
          if (c == closer(top_)) {
            ++r.pos_;
            --r.depth_;
            out.ok = static_cast<bool>(r.finish());
            return;
          }
          if (c != ',') return;
          ++r.pos_;
          r.skip_blanks();
          if (r.pos_ < size && text[r.pos_] == closer(top_)) return;
          state = State::kTopElement;
          break;
        }
        case State::kElement: {
          Piece& piece = out.pieces.back();
          const char close = closer(inner);
          const std::size_t first_pos = r.pos_;
          piece.begin = first_pos;
          while (true) {
            if (piece.items.size() + piece.members.size() == kSampleElements) {
              reserve_rest(piece, first_pos, stop_at);
            }
            if (piece.counted) {
              if (!r.skip_value_at_depth()) return;
              ++piece.count;
            } else if (inner == Shape::kArray) {
              auto value = r.read_value_at_depth();
              if (!value) return;
              piece.items.push_back(std::move(value).value());
            } else {
              std::string key;
              if (!read_key(key)) return;
              auto value = r.read_value_at_depth();
              if (!value) return;
              piece.members.push_back(Member{std::move(key), std::move(value).value()});
            }
            r.skip_blanks();
            if (r.pos_ >= size) return;
            const char c = text[r.pos_];
            if (c == close) {
              ++r.pos_;
              --r.depth_;
              piece.closes = true;
              break;
            }
            if (c != ',') return;
            ++r.pos_;
            r.skip_blanks();
            if (r.pos_ < size && text[r.pos_] == close) return;
            if (r.pos_ >= stop_at) {
              out.ok = true;
              out.stopped = true;
              out.end = Boundary{r.pos_, inner};
              return;
            }
          }
          state = State::kAfterTopElement;
          break;
        }
      }
    }
  }

  // Elements read before the rest of a piece is sized from their length:
  // growing a long piece step by step would map, copy and unmap its
  // memory again and again.
  static constexpr std::size_t kSampleElements = 64;

  void reserve_rest(Piece& piece, std::size_t first_pos, std::size_t stop_at) const {
    const Reader& r = reader_;
    const std::size_t read = std::max<std::size_t>(1, r.pos_ - first_pos);
    const std::size_t rest = std::min(stop_at, r.text_.size()) - std::min(stop_at, r.pos_);
    // At most one range's worth is reserved; a container that ends
    // sooner leaves the rest unused.
    const std::size_t expected = kSampleElements + kSampleElements * rest / read * 17 / 16 + 16;
    if (piece.shape == Shape::kArray) {
      piece.items.reserve(expected);
    } else {
      piece.members.reserve(expected);
    }
  }

  Reader reader_;
  Shape top_;
  const std::vector<std::string_view>* counted_;
};

namespace {

using Shape = RangeReader::Shape;
using Boundary = RangeReader::Boundary;
using Piece = RangeReader::Piece;

constexpr std::size_t kMinParallelBytes = std::size_t{4} << 20;
constexpr std::size_t kMinRangeBytes = std::size_t{1} << 20;
constexpr std::size_t kNoStop = std::numeric_limits<std::size_t>::max();

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A guessed boundary and how much it is trusted: a comma between two
// containers rarely sits anywhere but between elements, while a comma after
// a scalar is as often between the members of a small nested object.
struct Candidate {
  Boundary at;
  int rank = 0;  // 1 best
};

std::optional<Candidate> candidate_at(std::string_view text, std::size_t comma) {
  constexpr std::size_t kBlankRun = 16;
  constexpr std::size_t kKeyLength = 512;
  std::size_t before = comma;
  while (before > 0 && comma - before < kBlankRun && is_blank(text[before - 1])) --before;
  if (before == 0) return std::nullopt;
  const char prev = text[before - 1];
  const bool after_container = prev == '}' || prev == ']';
  if (!after_container && prev != '"' && !(prev >= '0' && prev <= '9') && prev != 'e' &&
      prev != 'l') {
    return std::nullopt;
  }
  std::size_t next = comma + 1;
  while (next < text.size() && next - comma <= kBlankRun && is_blank(text[next])) ++next;
  if (next >= text.size()) return std::nullopt;
  const char c = text[next];
  Candidate candidate;
  candidate.at.pos = next;
  candidate.at.shape = Shape::kArray;
  if (c == '"') {
    // A string followed by a colon is a member name.
    std::size_t i = next + 1;
    const std::size_t limit = std::min(text.size(), next + kKeyLength);
    while (i < limit && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    if (i >= limit) return std::nullopt;
    ++i;
    while (i < text.size() && i - next <= kKeyLength && is_blank(text[i])) ++i;
    if (i < text.size() && text[i] == ':') candidate.at.shape = Shape::kObject;
    candidate.rank = after_container ? 2 : 3;
  } else if (c == '{' || c == '[') {
    candidate.rank = after_container ? 1 : 3;
  } else if ((c >= '0' && c <= '9') || c == '-' || c == 't' || c == 'f' || c == 'n') {
    candidate.rank = 3;
  } else {
    return std::nullopt;
  }
  return candidate;
}

// A candidate inside a small element (a member of a nested object) is
// followed soon by the bracket that closes the element and by the comma
// before the next one: the boundary after that comma is one level up.
// Elements of the long containers are small while the containers are long,
// so a bracket closing within the probe is taken for an element's end.
Boundary climb(std::string_view text, Boundary at) {
  constexpr std::size_t kProbe = 4096;
  constexpr int kMaxLevels = 4;
  for (int level = 0; level < kMaxLevels; ++level) {
    const std::size_t end = std::min(text.size(), at.pos + kProbe);
    std::size_t i = at.pos;
    std::size_t depth = 0;
    bool closed = false;
    while (i < end && !closed) {
      const char c = text[i];
      if (c == '"') {
        for (++i; i < end && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
        }
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) {
          closed = true;
          break;
        }
        --depth;
      }
      ++i;
    }
    if (!closed) return at;
    std::size_t comma = i + 1;
    while (comma < text.size() && is_blank(text[comma])) ++comma;
    if (comma >= text.size() || text[comma] != ',') return at;
    const std::optional<Candidate> up = candidate_at(text, comma);
    if (!up) return at;
    at = up->at;
  }
  return at;
}

// The best-ranked plausible candidate near `from`, else the first plausible
// one anywhere in [from, to); each is taken one level up where it sits in a
// small element. A check reads up to a few KiB, and every comma of a long
// string (a table stored as text) is a candidate that fails it: after
// kProbes checks the guess is made unchecked, as from the best-ranked
// candidate near `from`, else the first anywhere.
std::optional<Boundary> guess_boundary(std::string_view text, std::size_t from, std::size_t to) {
  constexpr std::size_t kWindow = std::size_t{64} << 10;
  constexpr int kProbes = 16;
  std::optional<Candidate> best;
  std::optional<Candidate> unchecked;
  int probes = 0;
  const std::size_t window_end = std::min(to, from + kWindow);
  std::size_t i = from;
  while (i < to) {
    const void* found = std::memchr(text.data() + i, ',', to - i);
    if (found == nullptr) break;
    const std::size_t comma =
        static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const bool past_window = comma >= window_end;
    if (past_window && (best || (unchecked && probes == kProbes))) break;
    if (auto candidate = candidate_at(text, comma)) {
      if (!unchecked || (!past_window && candidate->rank < unchecked->rank)) unchecked = candidate;
      if (probes < kProbes && (!best || candidate->rank < best->rank)) {
        ++probes;
        candidate->at = climb(text, candidate->at);
        if (RangeReader::plausible(text, candidate->at)) {
          if (past_window) return candidate->at;
          best = candidate;
          if (best->rank == 1) break;
        }
      }
    }
    i = comma + 1;
  }
  if (best) return best->at;
  if (unchecked) return climb(text, unchecked->at);
  return std::nullopt;
}

Value make_container(Shape shape, Array items, Object members) {
  return shape == Shape::kArray ? Value(std::move(items)) : Value(std::move(members));
}

// Puts the ranges' pieces together into the top-level value, counting the
// members `counted` names (when given). False when the pieces do not fit,
// which a successful chain of ranges rules out.
bool assemble(std::string_view text, Shape top, std::vector<RangeReader::Result>& results,
              CountedMembers* counted, Value& out) {
  Array top_items;
  Object top_members;
  // Containers split across ranges: their slot at the top level and pieces.
  struct Group {
    std::size_t slot = 0;
    Shape shape = Shape::kArray;
    std::vector<Piece*> pieces;
    bool closed = false;
    bool counted = false;  // a counted member: its elements are only counted
    Array items;
    Object members;
  };
  std::vector<Group> groups;
  auto place = [&](Piece& piece, Value value) {
    if (counted != nullptr && top == Shape::kObject && value.is_array() &&
        RangeReader::is_counted(counted->keys, piece.key)) {
      counted->counts.push_back({piece.key, value.as_array().size()});
      value = Value(Array{});
    }
    if (top == Shape::kArray) {
      top_items.push_back(std::move(value));
    } else {
      top_members.push_back(Member{std::move(piece.key), std::move(value)});
    }
  };
  for (RangeReader::Result& result : results) {
    for (Piece& piece : result.pieces) {
      if (piece.whole) {
        place(piece, std::move(piece.value));
        continue;
      }
      if (piece.opens) {
        if (!groups.empty() && !groups.back().closed) return false;
        Group& group = groups.emplace_back();
        group.slot = top == Shape::kArray ? top_items.size() : top_members.size();
        group.shape = piece.shape;
        group.counted = piece.counted;
        if (group.counted) counted->counts.push_back({piece.key, 0});
        // The slot is filled once all pieces are in.
        if (top == Shape::kArray) {
          top_items.emplace_back();
        } else {
          top_members.emplace_back().key = std::move(piece.key);
        }
      }
      if (groups.empty() || groups.back().closed || groups.back().shape != piece.shape) {
        return false;
      }
      Group& group = groups.back();
      if (group.counted) {
        if (!piece.counted) return false;
        counted->counts.back().elements += piece.count;
      }
      group.pieces.push_back(&piece);
      group.closed = piece.closes;
    }
  }
  if (!groups.empty() && !groups.back().closed) return false;

  // Containers are put together side by side, each one's elements moved
  // into memory touched once (a sized vector would be written twice).
  std::atomic<bool> all_read = true;
  base::pool::parallel_for(groups.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      Group& group = groups[g];
      if (group.counted) continue;  // stays empty
      for (Piece* piece : group.pieces) {
        if (piece->counted && !RangeReader::read_counted(text, *piece)) all_read = false;
      }
      std::size_t total = 0;
      for (const Piece* piece : group.pieces) total += piece->items.size() + piece->members.size();
      // The pieces' elements (items or members) moved into `whole`.
      auto join = [&](auto& whole, auto part_of) {
        whole = std::move(part_of(*group.pieces[0]));
        whole.reserve(total);
        for (std::size_t p = 1; p < group.pieces.size(); ++p) {
          auto& part = part_of(*group.pieces[p]);
          whole.insert(whole.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
          std::remove_reference_t<decltype(part)>().swap(part);
        }
      };
      if (group.shape == Shape::kArray) {
        join(group.items, [](Piece& piece) -> Array& { return piece.items; });
      } else {
        join(group.members, [](Piece& piece) -> Object& { return piece.members; });
      }
      // A piece sized for the rest of its range may have ended early.
      if (group.items.capacity() > total + total / 8 + 64) group.items.shrink_to_fit();
      if (group.members.capacity() > total + total / 8 + 64) group.members.shrink_to_fit();
    }
  });
  if (!all_read) return false;
  for (Group& group : groups) {
    Value container = make_container(group.shape, std::move(group.items), std::move(group.members));
    if (top == Shape::kArray) {
      top_items[group.slot] = std::move(container);
    } else {
      top_members[group.slot].value = std::move(container);
    }
  }
  out = top == Shape::kArray ? Value(std::move(top_items)) : Value(std::move(top_members));
  return true;
}

// parse(text), with the members `counted` names (when given) counted and
// emptied.
ParseResult<Value> parse_counting(std::string_view text, CountedMembers* counted) {
  ParseResult<Value> parsed = parse(text);
  if (!parsed || counted == nullptr) return parsed;
  counted->counts.clear();
  if (!parsed->is_object()) return parsed;
  for (Member& member : parsed->as_object()) {
    if (member.value.is_array() && RangeReader::is_counted(counted->keys, member.key)) {
      counted->counts.push_back({member.key, member.value.as_array().size()});
      member.value = Value(Array{});
    }
  }
  return parsed;
}

ParseResult<Value> read_in_ranges(std::string_view text, std::size_t ranges,
                                  CountedMembers* counted, RangeReads* reads = nullptr) {
  auto whole = [&] {
    if (reads != nullptr) reads->sequential = true;
    return parse_counting(text, counted);
  };
  std::size_t first = 0;
  while (first < text.size() && is_blank(text[first])) ++first;
  if (ranges < 2 || first >= text.size() || (text[first] != '{' && text[first] != '[')) {
    return whole();
  }
  const Shape top = text[first] == '[' ? Shape::kArray : Shape::kObject;
  // With nothing to count, no range guesses at what it reads.
  const std::vector<std::string_view>* keys =
      counted != nullptr && !counted->keys.empty() ? &counted->keys : nullptr;

  // Range k > 0 starts at guesses[k - 1]; a stretch without any candidate
  // joins the range before it.
  std::vector<Boundary> guesses;
  const std::size_t span = text.size() - first;
  for (std::size_t k = 1; k < ranges; ++k) {
    std::size_t from = first + 1 + span / ranges * k;
    if (!guesses.empty()) from = std::max(from, guesses.back().pos + 1);
    const std::size_t to = first + 1 + std::min(span - 1, span / ranges * (k + 1));
    if (from >= to) continue;
    if (auto guess = guess_boundary(text, from, to)) guesses.push_back(*guess);
  }
  if (guesses.empty()) return whole();

  const std::size_t count = guesses.size() + 1;
  if (reads != nullptr) reads->ranges = count;
  auto stop_of = [&](std::size_t k) { return k + 1 < count ? guesses[k].pos : kNoStop; };
  std::vector<RangeReader::Result> results(count);
  base::pool::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      RangeReader reader(text, top, keys);
      results[k] = k == 0 ? reader.read_from_start(stop_of(k))
                          : reader.read_from(guesses[k - 1], stop_of(k));
    }
  });

  // Only a range whose start its predecessor reached is kept; another is
  // read again from where the predecessor did stop.
  std::size_t kept = count;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) {
      const RangeReader::Result& before = results[k - 1];
      if (!before.stopped) {
        kept = k;
        break;
      }
      if (!(before.end == guesses[k - 1])) {
        results[k] = RangeReader(text, top, keys).read_from(before.end, stop_of(k));
        if (reads != nullptr) ++reads->read_again;
      }
    }
    if (!results[k].ok) return whole();
  }
  results.resize(kept);
  if (results.back().stopped) return whole();

  Value value;
  if (counted != nullptr) counted->counts.clear();
  if (!assemble(text, top, results, counted, value)) return whole();
  return value;
}

// Ranges of at least kMinRangeBytes, a few per worker.
std::size_t ranges_for(std::string_view text) {
  return std::min(text.size() / kMinRangeBytes, 4 * std::max<std::size_t>(1, base::pool::size()));
}

}  // namespace

ParseResult<Value> parse_in_ranges(std::string_view text, std::size_t ranges) {
  return read_in_ranges(text, ranges, nullptr);
}

ParseResult<Value> parse_in_ranges(std::string_view text, std::size_t ranges,
                                   CountedMembers& counted) {
  return read_in_ranges(text, ranges, &counted);
}

ParseResult<Value> parse_in_ranges(std::string_view text, std::size_t ranges,
                                   RangeReads& reads) {
  reads = RangeReads();
  return read_in_ranges(text, ranges, nullptr, &reads);
}

ParseResult<Value> parse_parallel(std::string_view text) {
  if (text.size() < kMinParallelBytes) return parse(text);
  return read_in_ranges(text, ranges_for(text), nullptr);
}

ParseResult<Value> parse_parallel(std::string_view text, CountedMembers& counted) {
  if (text.size() < kMinParallelBytes) return parse_counting(text, &counted);
  return read_in_ranges(text, ranges_for(text), &counted);
}

void destroy_in_parallel(Value&& value) {
  Value doomed = std::move(value);
  constexpr std::size_t kGrain = 8192;
  struct Span {
    Value* container;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Span> spans;
  auto split = [&](Value& container) {
    const std::size_t n = container.is_array()    ? container.as_array().size()
                          : container.is_object() ? container.as_object().size()
                                                  : 0;
    for (std::size_t b = 0; b < n; b += kGrain) {
      spans.push_back(Span{&container, b, std::min(n, b + kGrain)});
    }
  };
  auto clear_spans = [&] {
    base::pool::parallel_for(spans.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t s = begin; s < end; ++s) {
        const Span& span = spans[s];
        if (span.container->is_array()) {
          Array& items = span.container->as_array();
          for (std::size_t i = span.begin; i < span.end; ++i) items[i] = Value();
        } else {
          Object& members = span.container->as_object();
          for (std::size_t i = span.begin; i < span.end; ++i) members[i] = Member();
        }
      }
    });
    spans.clear();
  };
  // The large containers one level down first, so that no span frees a
  // container whose elements another span is still freeing.
  auto large = [&](Value& element) {
    if ((element.is_array() && element.as_array().size() >= kGrain) ||
        (element.is_object() && element.as_object().size() >= kGrain)) {
      split(element);
    }
  };
  if (doomed.is_array()) {
    for (Value& element : doomed.as_array()) large(element);
  } else if (doomed.is_object()) {
    for (Member& member : doomed.as_object()) large(member.value);
  }
  clear_spans();
  split(doomed);
  if (spans.size() > 1) clear_spans();
}

}  // namespace mirldb::json

/*
 * Turns failures found elsewhere into error values: each factory pairs a kind, which code can
 * branch on, with a finished sentence built from the numbers at hand. The factories test nothing
 * themselves, so a caller must have established the failure before calling one. Broken internal
 * invariants take a separate way out at the end, which stops the process instead of returning a
 * value.
 */
#include "spindrel/src/error.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/src/float_text.h"

namespace spindrel::error {
namespace {

// Ids bypass this helper and go to std::to_string directly, because they are 64-bit on every
// platform while std::size_t may be narrower.
std::string str(std::size_t value) { return std::to_string(value); }

}  // namespace

AddError AddError::dim_mismatch(std::size_t index_dim, std::size_t batch_dim) {
  // Both arguments have the same type, so a swapped call compiles and misreports: (768, 512) must
  // mean an index of 768 and a batch of 512.
  return {Kind::kDimMismatch,
          "dim mismatch: index dim=" + str(index_dim) + ", batch dim=" + str(batch_dim)};
}
AddError AddError::dim_not_multiple_of_8(std::size_t batch_dim) {
  return {Kind::kDimNotMultipleOf8, "dim must be a multiple of 8, got " + str(batch_dim)};
}
AddError AddError::dim_too_large(std::size_t batch_dim) {
  return {Kind::kDimTooLarge, "dim " + str(batch_dim) + " exceeds maximum " + str(kMaxDim)};
}
AddError AddError::buffer_not_multiple_of_dim(std::size_t value_count, std::size_t dim) {
  // Nothing is divided here, so a zero `dim` can be reported too.
  return {Kind::kBufferNotMultipleOfDim,
          "vector buffer length " + str(value_count) + " not a multiple of dim " + str(dim)};
}
AddError AddError::id_count_mismatch(std::size_t rows, std::size_t ids) {
  return {Kind::kIdCountMismatch, "expected " + str(rows) + " ids, got " + str(ids)};
}
AddError AddError::duplicate_id(std::uint64_t id) {
  return {Kind::kDuplicateId, "id " + std::to_string(id) + " already present in index"};
}
AddError AddError::invalid_value(std::size_t row, std::size_t coord, float value) {
  // The bound leaves room for a sum of squares: 1e16 squared is 1e32, and 65536 of those add up to
  // about 6.6e36, below the float maximum of about 3.4e38.
  return {Kind::kInvalidValue, "invalid input value at vector " + str(row) + ", coord " +
                                   str(coord) + ": " + base::shortest_positional(value) +
                                   " (must be finite and |value| < 1e16 to avoid f32 norm overflow)"};
}
// The caller supplies the text because the advice names the methods of the class that was used.
AddError AddError::dim_not_set(std::string text) { return {Kind::kDimNotSet, std::move(text)}; }

ConstructError ConstructError::invalid_bit_width(std::size_t bit_width) {
  return {Kind::kInvalidBitWidth, "bit_width must be 2, 3, or 4, got " + str(bit_width)};
}
ConstructError ConstructError::invalid_dim(std::size_t dim) {
  // Zero and a non-multiple such as 12 share this kind and text.
  return {Kind::kInvalidDim, "dim must be a positive multiple of 8, got " + str(dim)};
}
ConstructError ConstructError::dim_too_large(std::size_t dim) {
  return {Kind::kDimTooLarge, "dim " + str(dim) + " exceeds maximum " + str(kMaxDim)};
}

EncodedRowsError EncodedRowsError::dim_not_committed() {
  return {Kind::kDimNotCommitted, "index dim is not committed yet (no vectors added)"};
}
EncodedRowsError EncodedRowsError::unknown_id(std::uint64_t id) {
  return {Kind::kUnknownId, "id " + std::to_string(id) + " is not present in the index"};
}
EncodedRowsError EncodedRowsError::duplicate_id_in_call(std::uint64_t id) {
  return {Kind::kDuplicateIdInCall,
          "id " + std::to_string(id) + " appears more than once in this call"};
}
EncodedRowsError EncodedRowsError::codes_length_mismatch(std::size_t expected, std::size_t given) {
  return {Kind::kCodesLengthMismatch,
          "codes length mismatch: expected " + str(expected) + " bytes, got " + str(given)};
}
EncodedRowsError EncodedRowsError::scales_count_mismatch(std::size_t expected, std::size_t given) {
  return {Kind::kScalesCountMismatch,
          "scales count mismatch: expected " + str(expected) + ", got " + str(given)};
}
EncodedRowsError EncodedRowsError::non_finite_scale(std::size_t row, float value) {
  return {Kind::kNonFiniteScale,
          "scale at row " + str(row) + " is not finite: " + base::shortest_positional(value)};
}
EncodedRowsError EncodedRowsError::id_count_mismatch(std::size_t expected, std::size_t given) {
  return {Kind::kIdCountMismatch, "expected " + str(expected) + " ids, got " + str(given)};
}

ArgumentError ArgumentError::row_out_of_bounds(std::size_t row, std::size_t n_vectors) {
  return {Kind::kRowOutOfBounds,
          "index " + str(row) + " out of bounds (n_vectors = " + str(n_vectors) + ")"};
}
ArgumentError ArgumentError::allowlist_empty() { return {Kind::kAllowlistEmpty, "allowlist is empty"}; }
ArgumentError ArgumentError::allowlist_unknown_id(std::uint64_t id) {
  return {Kind::kAllowlistUnknownId,
          "id " + std::to_string(id) + " in allowlist is not present in index"};
}
ArgumentError ArgumentError::search_refused(std::string text) {
  return {Kind::kSearchRefused, std::move(text)};
}

IoError IoError::os(int errno_value) {
  // The message is copied into a string at once, since a later strerror call may overwrite its
  // buffer. The code is kept in `os_error`, which the other two factories leave at 0.
  return {Kind::kOs, std::strerror(errno_value), errno_value};
}
IoError IoError::unexpected_eof(std::string message) {
  return {Kind::kUnexpectedEof, std::move(message)};
}
IoError IoError::invalid_data(std::string message) {
  return {Kind::kInvalidData, std::move(message)};
}

}  // namespace spindrel::error

namespace spindrel {

void invariant_failed(const std::string& message) {
  // The message is passed as an argument, not as the format, so a percent sign in it prints
  // literally.
  std::fprintf(stderr, "spindrel: %s\n", message.c_str());
  // abort runs no destructors and unwinds nothing, so no caller can continue with the broken
  // state.
  std::abort();
}

}  // namespace spindrel

// Error kinds of the quantized index library. Each value carries its kind and
// the fixed display text; callers outside the library show `message` as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/src/expected.h"

namespace spindrel::error {

// Largest dimension an index admits.
inline constexpr std::size_t kMaxDim = 65536;

// Failures of the add paths.
struct AddError {
  enum class Kind {
    kDimMismatch,
    kDimNotMultipleOf8,
    kDimTooLarge,
    kBufferNotMultipleOfDim,
    kIdCountMismatch,
    kDuplicateId,
    kInvalidValue,
    // Adding without a dimension to an index that has none yet.
    kDimNotSet,
  };
  Kind kind;
  std::string message;

  static AddError dim_mismatch(std::size_t index_dim, std::size_t batch_dim);
  static AddError dim_not_multiple_of_8(std::size_t batch_dim);
  static AddError dim_too_large(std::size_t batch_dim);
  static AddError buffer_not_multiple_of_dim(std::size_t value_count, std::size_t dim);
  static AddError id_count_mismatch(std::size_t rows, std::size_t ids);
  static AddError duplicate_id(std::uint64_t id);
  static AddError invalid_value(std::size_t row, std::size_t coord, float value);
  static AddError dim_not_set(std::string text);
};

// Failures of construction.
struct ConstructError {
  enum class Kind { kInvalidBitWidth, kInvalidDim, kDimTooLarge };
  Kind kind;
  std::string message;

  static ConstructError invalid_bit_width(std::size_t bit_width);
  static ConstructError invalid_dim(std::size_t dim);
  static ConstructError dim_too_large(std::size_t dim);
};

// Failures of the operations on pre-encoded rows and ids.
struct EncodedRowsError {
  enum class Kind {
    kDimNotCommitted,
    kUnknownId,
    kDuplicateIdInCall,
    kCodesLengthMismatch,
    kScalesCountMismatch,
    kNonFiniteScale,
    kIdCountMismatch,
  };
  Kind kind;
  std::string message;

  static EncodedRowsError dim_not_committed();
  static EncodedRowsError unknown_id(std::uint64_t id);
  static EncodedRowsError duplicate_id_in_call(std::uint64_t id);
  static EncodedRowsError codes_length_mismatch(std::size_t expected, std::size_t given);
  static EncodedRowsError scales_count_mismatch(std::size_t expected, std::size_t given);
  static EncodedRowsError non_finite_scale(std::size_t row, float value);
  static EncodedRowsError id_count_mismatch(std::size_t expected, std::size_t given);
};

// A caller broke the contract of an operation in a way that is checked instead
// of trusted (a row out of range, an allowlist naming absent ids): the call is
// refused and nothing changes.
struct ArgumentError {
  enum class Kind { kRowOutOfBounds, kAllowlistEmpty, kAllowlistUnknownId, kSearchRefused };
  Kind kind;
  std::string message;

  static ArgumentError row_out_of_bounds(std::size_t row, std::size_t n_vectors);
  static ArgumentError allowlist_empty();
  static ArgumentError allowlist_unknown_id(std::uint64_t id);
  // The search driver refused the queries or the mask; `text` is its message.
  static ArgumentError search_refused(std::string text);
};

// Failures of reading and writing index files.
struct IoError {
  enum class Kind {
    // The operating system refused an open, read, write or close; `os_error` is errno.
    kOs,
    // The file ended before a fixed-size field or an announced array.
    kUnexpectedEof,
    // The bytes are not a valid index file.
    kInvalidData,
    // The index cannot be represented in a file.
    kInvalidInput,
  };
  Kind kind;
  std::string message;
  int os_error = 0;

  static IoError os(int errno_value);
  static IoError unexpected_eof(std::string message);
  static IoError invalid_data(std::string message);
};

}  // namespace spindrel::error

namespace spindrel {

template <typename T>
using AddResult = base::Expected<T, error::AddError>;
template <typename T>
using ConstructResult = base::Expected<T, error::ConstructError>;
template <typename T>
using EncodedRowsResult = base::Expected<T, error::EncodedRowsError>;
template <typename T>
using IoResult = base::Expected<T, error::IoError>;
template <typename T>
using ArgumentResult = base::Expected<T, error::ArgumentError>;

// Stops the process for a broken internal invariant that every caller in this
// library rules out first; prints `message` to standard error.
[[noreturn]] void invariant_failed(const std::string& message);

}  // namespace spindrel

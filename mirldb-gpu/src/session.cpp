/*
 * Keeps a matrix of rows on the device and answers batched top-k inner-product queries against it.
 * Building checks the input, multiplies the rows by the transposed rotation once, and compiles the
 * kernels; a search then uploads plain queries, fills a score matrix with one matrix product,
 * selects on the device, and orders and maps the result to ids on the host. A patch bakes
 * replacement rows the same way and scatters them into their slots, leaving the id maps as they
 * were. A slot is a row's position in the build input, and it ties the device matrix to both maps.
 * Scratch buffers are cached per (query count, k) and guarded by a mutex.
 */
#include "mirldb-gpu/src/session.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>

#include "mirldb-gpu/src/kernels.h"

namespace mirldb::gpu {
namespace {

// Exclusive bounds: the checks use >=, so 2^31 - 1 and 2^32 - 1 are the largest values that pass,
// and the narrowing casts further down rely on that.
constexpr std::size_t kI32Limit = std::size_t{1} << 31;
constexpr std::size_t kU32Limit = std::size_t{1} << 32;

GpuScanError invalid(std::string message) {
  return GpuScanError{GpuScanError::Kind::kInvalid, std::move(message)};
}

GpuScanError device(std::string message) {
  return GpuScanError{GpuScanError::Kind::kDevice, std::move(message)};
}

constexpr std::string_view kLoadPanicked =
    "CUDA library load panicked (missing libcublas/libnvrtc); using CPU kernel";

// A missing driver or library makes CUDA unusable here; anything else is a
// device failure carrying the library's text.
GpuScanError from_platform(const PlatformError& error) {
  // The two missing-library kinds replace the platform's message with a fixed text; only kFailure
  // falls through to the return below with its own message.
  switch (error.kind) {
    case PlatformError::Kind::kDriverMissing:
      return GpuScanError{GpuScanError::Kind::kUnavailable, "no CUDA driver library"};
    case PlatformError::Kind::kLibraryMissing:
      return GpuScanError{GpuScanError::Kind::kUnavailable, std::string(kLoadPanicked)};
    case PlatformError::Kind::kFailure:
      break;
  }
  return device(error.message);
}

// Turns a platform result into a session result by translating the error. A void result has no
// value to take out, hence the compile-time branch; other values are moved out, not copied.
template <typename T>
GpuResult<T> lift(PlatformResult<T> result) {
  if (!result) return base::fail(from_platform(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// a * b in decimal, exact even when it overflows 64 bits.
std::string product_text(std::size_t a, std::size_t b) {
  // Two 64-bit factors always fit in 128 bits, so an error message can show the true product even
  // when the size check failed through overflow. Digits come out lowest first, so 120 is collected
  // as "021" and reversed; zero is handled apart because the loop would yield an empty string.
  unsigned __int128 value = static_cast<unsigned __int128>(a) * b;
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Returns true when the product fits. On overflow `out` holds the wrapped value, so callers must
// test the result before reading it, as the short-circuit conditions below do.
bool product(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// The bytes of `count` values of `width` bytes, or nothing on overflow.
std::optional<std::size_t> byte_count(std::size_t a, std::size_t b, std::size_t width) {
  std::size_t elements = 0;
  std::size_t bytes = 0;
  // Both steps are checked, because the element count can fit while the bytes do not: 2^62 floats
  // are a valid count but need 2^64 bytes.
  if (!product(a, b, elements) || !product(elements, width, bytes)) return std::nullopt;
  return bytes;
}

// IEEE 754 totalOrder as an unsigned key: larger key, larger value.
std::uint32_t total_order_key(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // Negative values have all bits flipped, so a larger magnitude gives a smaller key; the others
  // get the top bit set, which puts them above every negative. For example -2.0 becomes
  // 0x3fffffff, -1.0 becomes 0x407fffff and 1.0 becomes 0xbf800000. NaN gets a fixed place too, so
  // a sort on these keys has a consistent order for any input.
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

}  // namespace

// Frees the memory held so far, then takes over the other buffer and leaves it empty, so one owner
// remains. Without the self check, reset would free the very memory that is about to be kept.
DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    platform_ = std::exchange(other.platform_, nullptr);
    pointer_ = std::exchange(other.pointer_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// A null platform marks an empty buffer, so calling this again does nothing.
void DeviceBuffer::reset() {
  if (platform_ != nullptr) platform_->free(pointer_);
  platform_ = nullptr;
  pointer_ = 0;
  bytes_ = 0;
}

// Reorders each query's k results by falling score, with equal scores by rising id, whereas the
// kernels break ties by slot. Scores 0.5, 0.5, 0.7 with ids 9, 4, 12 come back as ids 12, 4, 9.
// Only the order within the k changes; which rows made the cut was settled on the device. Both
// input spans must hold nq * k values, and a slot outside the map yields id 0.
TopK finalize(std::span<const std::uint32_t> slots, std::span<const float> scores, std::size_t nq,
              std::size_t k, std::span<const std::uint64_t> slot_to_id) {
  TopK out;
  out.scores.resize(nq * k);
  out.ids.resize(nq * k);
  std::vector<std::pair<float, std::uint64_t>> pairs(k);
  for (std::size_t q = 0; q < nq; ++q) {
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t u = q * k + j;
      const std::uint32_t slot = slots[u];
      pairs[j] = {scores[u], slot < slot_to_id.size() ? slot_to_id[slot] : 0};
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      const std::uint32_t ka = total_order_key(a.first);
      const std::uint32_t kb = total_order_key(b.first);
      if (ka != kb) return ka > kb;
      return a.second < b.second;
    });
    for (std::size_t j = 0; j < k; ++j) {
      out.scores[q * k + j] = pairs[j].first;
      out.ids[q * k + j] = pairs[j].second;
    }
  }
  return out;
}

// All shape and range checks come before the first device call, so bad input costs no device work.
// Only duplicate ids are found later, while the map is filled, and that return destroys the
// session and everything it holds. Row i of the input becomes slot i.
GpuResult<std::unique_ptr<GpuScanSession>> GpuScanSession::build(
    DevicePlatform& platform, std::span<const float> rotation, std::span<const std::uint64_t> ids,
    std::span<const float> rows, std::size_t dim) {
  const std::size_t n = ids.size();
  if (dim == 0) return base::fail(invalid("dim must be positive"));
  std::size_t expected = 0;
  if (!product(n, dim, expected) || rows.size() != expected) {
    return base::fail(invalid("rows length " + std::to_string(rows.size()) +
                              " does not match n*dim " + product_text(n, dim)));
  }
  if (!product(dim, dim, expected) || rotation.size() != expected) {
    return base::fail(invalid("rotation length " + std::to_string(rotation.size()) +
                              " does not match dim*dim " + product_text(dim, dim)));
  }
  if (n == 0) return base::fail(invalid("cannot build a session over 0 rows"));
  // The BLAS and kernel parameters are signed 32-bit.
  if (n >= kI32Limit) return base::fail(invalid("session rows exceed i32"));
  if (dim >= kI32Limit) return base::fail(invalid("dim exceeds i32"));
  if (!platform.driver_available()) {
    return base::fail(GpuScanError{GpuScanError::Kind::kUnavailable, "no CUDA driver library"});
  }
  try {
    // Partial device resources are released by the destructor on failure.
    std::unique_ptr<GpuScanSession> session(new GpuScanSession(platform));
    // Both sizes must be set before build_device, since baking reads them.
    session->dim_ = dim;
    session->rows_ = n;
    RETURN_IF_ERROR(session->build_device(rotation, rows));
    session->id_to_slot_.reserve(n);
    for (std::size_t slot = 0; slot < n; ++slot) {
      // emplace reports false when the id is already mapped; a second slot for one id would make a
      // patch by id ambiguous.
      if (!session->id_to_slot_.emplace(ids[slot], slot).second) {
        return base::fail(invalid("duplicate stable id " + std::to_string(ids[slot]) +
                                  " among session rows"));
      }
    }
    session->slot_to_id_.assign(ids.begin(), ids.end());
    debug_session_built(n, dim);
    return session;
  } catch (...) {
    // Any exception, including failed host allocation, ends up here as kUnavailable, unlike search
    // and patch, which report kDevice.
    return base::fail(GpuScanError{GpuScanError::Kind::kUnavailable, std::string(kLoadPanicked)});
  }
}

GpuResult<void> GpuScanSession::build_device(std::span<const float> rotation,
                                             std::span<const float> rows) {
  // The context comes first because all later device calls need it current. The flag is set right
  // after, so that the destructor releases the context if a later step fails.
  ASSIGN_OR_RETURN(context_, lift(platform_.retain_primary_context()));
  context_retained_ = true;
  ASSIGN_OR_RETURN(blas_, lift(platform_.create_blas()));
  ASSIGN_OR_RETURN(baked_, zeroed(rows.size() * sizeof(float)));
  // Needs the BLAS handle created above; rows are baked once here so that searches can use queries
  // unrotated.
  RETURN_IF_ERROR(bake(rows, rows_, rotation, baked_));

  auto compiled = platform_.compile(kernel_source(), kKernelNames);
  if (!compiled) {
    // Only a real compile failure gets the nvrtc prefix; a missing library keeps its kUnavailable
    // kind.
    if (compiled.error().kind != PlatformError::Kind::kFailure) {
      return base::fail(from_platform(compiled.error()));
    }
    return base::fail(device("nvrtc compile failed: " + compiled.error().message));
  }
  ASSIGN_OR_RETURN(module_, lift(platform_.load_module(compiled->ptx)));
  // Must list the handles in the order of kKernelNames, since lowered_names[i] belongs to the i-th
  // requested name. A swapped pair would launch the wrong kernel with mismatched parameters.
  std::array<FunctionHandle*, 4> functions = {&topk_argmax_, &scatter_rows_, &chunk_topk_,
                                              &merge_topk_};
  for (std::size_t i = 0; i < functions.size(); ++i) {
    ASSIGN_OR_RETURN(*functions[i], lift(platform_.function(module_, compiled->lowered_names[i])));
  }
  return {};
}

// Uploads `count` rotated-space rows and the rotation, and writes R^T y of
// each row into `target`; the uploads are released when done.
GpuResult<void> GpuScanSession::bake(std::span<const float> rows, std::size_t count,
                                     std::span<const float> rotation,
                                     const DeviceBuffer& target) {
  ASSIGN_OR_RETURN(DeviceBuffer uploaded_rows, zeroed(rows.size_bytes()));
  ASSIGN_OR_RETURN(DeviceBuffer uploaded_rotation, zeroed(rotation.size_bytes()));
  RETURN_IF_ERROR(
      lift(platform_.copy_to_device(uploaded_rows.get(), rows.data(), rows.size_bytes())));
  RETURN_IF_ERROR(lift(platform_.copy_to_device(uploaded_rotation.get(), rotation.data(),
                                                rotation.size_bytes())));
  // Column-major: C(dim x count) = A(dim x dim) * B(dim x count) with A the
  // row-major rotation read as its transpose and B's columns the rows.
  const int d = static_cast<int>(dim_);
  // No transpose flag is needed. For dim 2, a rotation with rows (a, b) and (c, d) is stored as a
  // b c d, which column-major reading takes as columns (a, b) and (c, d); the first output is then
  // a*y0 + c*y1, the first entry of R^T y. Beta 0 means the target's old content does not enter
  // the result.
  RETURN_IF_ERROR(lift(platform_.sgemm(blas_, false, false, d, static_cast<int>(count), d, 1.0f,
                                       uploaded_rotation.get(), d, uploaded_rows.get(), d, 0.0f,
                                       target.get(), d)));
  // The product is only queued on the stream, so it must finish before the two uploads are
  // released on return.
  return lift(platform_.synchronize());
}

GpuResult<DeviceBuffer> GpuScanSession::zeroed(std::size_t bytes) {
  ASSIGN_OR_RETURN(DevicePtr pointer, lift(platform_.allocate(bytes)));
  // The buffer takes ownership before the fill, so a failed fill still releases the allocation.
  DeviceBuffer buffer(&platform_, pointer, bytes);
  RETURN_IF_ERROR(lift(platform_.zero(pointer, bytes)));
  return buffer;
}

GpuResult<void> GpuScanSession::launch(FunctionHandle function, Dim3 grid, unsigned shared_bytes,
                                       std::span<void*> params) {
  // The block size is fixed because the kernels stride by 256 and their tournament reads 256
  // candidates; another size would skip rows or read unset entries.
  return lift(platform_.launch(function, grid, Dim3{kThreadsPerBlock, 1, 1}, shared_bytes, params));
}

GpuScanSession::~GpuScanSession() {
  if (context_retained_) {
    // Ignored: a failure here leaves nothing to do but release what we can.
    (void)platform_.make_current(context_);
  }
  // Device memory, module and BLAS handle all belong to the context, so they go before it. The
  // buffers are emptied by hand because members are destroyed only after this body, when the
  // context has already been released.
  scratch_.clear();
  baked_.reset();
  if (module_ != nullptr) platform_.unload_module(module_);
  if (blas_ != nullptr) platform_.destroy_blas(blas_);
  if (context_retained_) platform_.release_primary_context(context_);
}

std::size_t GpuScanSession::scratch_count() const {
  // A search holds this mutex until it returns, so the call can wait for a whole scan.
  std::lock_guard lock(scratch_mutex_);
  return scratch_.size();
}

GpuResult<TopK> GpuScanSession::search(std::span<const float> queries, std::size_t nq,
                                       std::size_t k, bool fused) {
  try {
    return search_inner(queries, nq, k, fused);
  } catch (...) {
    return base::fail(device("CUDA scan panicked; using CPU kernel"));
  }
}

GpuResult<TopK> GpuScanSession::search_inner(std::span<const float> queries, std::size_t nq,
                                             std::size_t k, bool fused_switch) {
  // Checked before the empty-batch return, so a k above the row count is an error even with no
  // queries.
  if (k > rows_) {
    return base::fail(invalid("k " + std::to_string(k) + " exceeds resident rows " +
                              std::to_string(rows_)));
  }
  std::size_t expected = 0;
  if (!product(nq, dim_, expected) || queries.size() != expected) {
    return base::fail(invalid("queries length " + std::to_string(queries.size()) +
                              " does not match nq*dim " + product_text(nq, dim_)));
  }
  if (nq == 0 || k == 0) return TopK{};
  if (nq >= kI32Limit) return base::fail(invalid("query count exceeds i32"));
  // 65535 queries is the largest batch that can run fused; from 65536 on, the single-stage kernel
  // is used even when the switch is on, because it puts the query count in the grid's first
  // dimension.
  const bool fused = fused_switch && nq < kFusedQueryLimit;
  // Rounds up: 2048 rows make one chunk, 2049 make two, and 5000 make three.
  const std::size_t num_chunks = (rows_ + kRowsPerChunk - 1) / kRowsPerChunk;

  // The calling thread may not be the one that built the session, and a context is current per
  // thread.
  RETURN_IF_ERROR(lift(platform_.make_current(context_)));
  // Held to the end of the search, not just for the lookup: searches of the same shape share the
  // score and result buffers, and would overwrite each other's data.
  std::lock_guard lock(scratch_mutex_);
  auto found = scratch_.find({nq, k});
  if (found == scratch_.end()) {
    const auto query_bytes = byte_count(nq, dim_, sizeof(float));
    const auto score_bytes = byte_count(nq, rows_, sizeof(float));
    const auto topk_bytes = byte_count(nq, k, sizeof(float));
    if (!query_bytes || !score_bytes || !topk_bytes) {
      return base::fail(invalid("scratch size overflow"));
    }
    // Filled as a local and stored only when all four buffers exist, so a failed allocation leaves
    // no half-made entry for a later search to find.
    GpuScratch scratch;
    ASSIGN_OR_RETURN(scratch.queries, zeroed(*query_bytes));
    ASSIGN_OR_RETURN(scratch.scores, zeroed(*score_bytes));
    ASSIGN_OR_RETURN(scratch.topk_slots, zeroed(*topk_bytes));
    ASSIGN_OR_RETURN(scratch.topk_scores, zeroed(*topk_bytes));
    found = scratch_.emplace(std::make_pair(nq, k), std::move(scratch)).first;
  }
  GpuScratch& scratch = found->second;
  // An entry first made by a non-fused search has no partial buffers, so they are added on the
  // first fused search of that shape.
  if (fused && !scratch.partial_slots) {
    std::size_t per_query = 0;
    std::size_t partials = 0;
    std::size_t bytes = 0;
    // Stage 1 writes k partials per chunk and query: 5000 rows, k = 10 and 8 queries give 3 * 10 *
    // 8 = 240 partials, or 960 bytes in each buffer.
    if (!product(num_chunks, k, per_query) || !product(nq, per_query, partials) ||
        !product(partials, sizeof(float), bytes)) {
      return base::fail(invalid("fused partial count overflow"));
    }
    // Both or neither: a later search of this shape takes a set slot buffer
    // to mean the score buffer is there too.
    ASSIGN_OR_RETURN(DeviceBuffer slots, zeroed(bytes));
    ASSIGN_OR_RETURN(DeviceBuffer scores, zeroed(bytes));
    scratch.partial_slots = std::move(slots);
    scratch.partial_scores = std::move(scores);
  }

  // The queries go up unrotated. The baked rows are R^T y, and (R^T y) . q equals y . (R q), so
  // the rotation is already accounted for.
  RETURN_IF_ERROR(
      lift(platform_.copy_to_device(scratch.queries.get(), queries.data(), queries.size_bytes())));
  // scores[q * rows + slot] = baked row `slot` . query q.
  const int n = static_cast<int>(rows_);
  const int d = static_cast<int>(dim_);
  // The output is column-major with one column of n scores per query, which the kernels read as
  // one contiguous row per query. It rewrites the whole buffer each time, which matters because
  // topk_argmax overwrites the winners of the previous search.
  RETURN_IF_ERROR(lift(platform_.sgemm(blas_, true, false, n, static_cast<int>(nq), d, 1.0f,
                                       baked_.get(), d, scratch.queries.get(), d, 0.0f,
                                       scratch.scores.get(), n)));

  // Named locals, because the launch takes the address of each value; their widths must match the
  // kernels' 64-bit pointers and 32-bit signed integers.
  DevicePtr scores = scratch.scores.get();
  DevicePtr topk_slots = scratch.topk_slots.get();
  DevicePtr topk_scores = scratch.topk_scores.get();
  std::int32_t rows_param = n;
  std::int32_t k_param = static_cast<std::int32_t>(k);
  if (fused) {
    DevicePtr partial_slots = scratch.partial_slots.get();
    DevicePtr partial_scores = scratch.partial_scores.get();
    std::int32_t chunk_rows = static_cast<std::int32_t>(kRowsPerChunk);
    std::int32_t chunks = static_cast<std::int32_t>(num_chunks);
    std::array<void*, 7> stage1 = {&scores,     &rows_param,    &k_param,       &chunk_rows,
                                   &chunks,     &partial_slots, &partial_scores};
    // One block per (chunk, query) pair, with the chunk in x and the query in y as chunk_topk
    // reads them.
    RETURN_IF_ERROR(launch(chunk_topk_,
                           Dim3{static_cast<unsigned>(num_chunks), static_cast<unsigned>(nq), 1},
                           kChunkSharedBytes, stage1));
    std::array<void*, 6> stage2 = {&partial_slots, &partial_scores, &k_param,
                                   &chunks,        &topk_slots,     &topk_scores};
    // No wait is needed between the stages: both are queued on the default stream, so the merge
    // starts after the partials are written.
    RETURN_IF_ERROR(launch(merge_topk_, Dim3{static_cast<unsigned>(nq), 1, 1},
                           kCandidateSharedBytes, stage2));
  } else {
    std::array<void*, 5> params = {&scores, &rows_param, &k_param, &topk_slots, &topk_scores};
    RETURN_IF_ERROR(launch(topk_argmax_, Dim3{static_cast<unsigned>(nq), 1, 1},
                           kCandidateSharedBytes, params));
  }
  debug_scan_engaged(fused, nq, k, rows_);

  std::vector<std::uint32_t> host_slots(nq * k);
  std::vector<float> host_scores(nq * k);
  // Copying to the host waits for the stream, so the kernels have finished by the time the slots
  // are read.
  RETURN_IF_ERROR(lift(platform_.copy_to_host(host_slots.data(), topk_slots,
                                              host_slots.size() * sizeof(std::uint32_t))));
  RETURN_IF_ERROR(lift(platform_.copy_to_host(host_scores.data(), topk_scores,
                                              host_scores.size() * sizeof(float))));
  return finalize(host_slots, host_scores, nq, k, slot_to_id_);
}

GpuResult<void> GpuScanSession::patch(std::span<const std::uint64_t> ids,
                                      std::span<const float> rows,
                                      std::span<const float> rotation) {
  try {
    return patch_inner(ids, rows, rotation);
  } catch (...) {
    return base::fail(device("CUDA patch panicked; rebuild session"));
  }
}

// Every id is resolved and checked before the first device call, so a rejected patch leaves the
// resident rows unchanged. Ids must already be resident; a patch replaces row contents and neither
// adds nor removes rows.
GpuResult<void> GpuScanSession::patch_inner(std::span<const std::uint64_t> ids,
                                            std::span<const float> rows,
                                            std::span<const float> rotation) {
  const std::size_t c = ids.size();
  std::size_t elements = 0;
  if (!product(c, dim_, elements)) return base::fail(invalid("patch row count overflow"));
  if (rows.size() != elements) {
    return base::fail(invalid("rows length " + std::to_string(rows.size()) +
                              " does not match ids*dim " + std::to_string(elements)));
  }
  std::size_t rotation_size = 0;
  if (!product(dim_, dim_, rotation_size)) return base::fail(invalid("rotation size overflow"));
  if (rotation.size() != rotation_size) {
    return base::fail(invalid("rotation length " + std::to_string(rotation.size()) +
                              " does not match dim*dim " + std::to_string(rotation_size)));
  }
  std::vector<std::uint32_t> slots;
  slots.reserve(c);
  std::vector<bool> taken(rows_, false);
  for (std::uint64_t id : ids) {
    const auto found = id_to_slot_.find(id);
    if (found == id_to_slot_.end()) {
      return base::fail(invalid("patch id " + std::to_string(id) + " is not resident"));
    }
    // Two entries for one slot would have different threads writing the same elements, leaving a
    // row that depends on timing.
    if (taken[found->second]) return base::fail(invalid("patch ids resolve to duplicate slots"));
    taken[found->second] = true;
    if (found->second >= kU32Limit) return base::fail(invalid("resident slot exceeds u32"));
    slots.push_back(static_cast<std::uint32_t>(found->second));
  }
  if (c >= kI32Limit) return base::fail(invalid("patch rows exceed i32"));
  if (dim_ >= kI32Limit) return base::fail(invalid("dim exceeds i32"));
  // Keeps the block count computed below within the grid's unsigned range; the kernel itself
  // indexes in 64 bits.
  if (elements >= kU32Limit) return base::fail(invalid("patch elements exceed u32"));
  // Comes after the checks, so an empty patch with a wrong rotation length still fails.
  if (c == 0) return {};

  RETURN_IF_ERROR(lift(platform_.make_current(context_)));
  // The new rows are baked side by side into their own buffer, because their slots in the resident
  // matrix need not be adjacent; the scatter then puts each in place.
  ASSIGN_OR_RETURN(DeviceBuffer fresh, zeroed(rows.size_bytes()));
  RETURN_IF_ERROR(bake(rows, c, rotation, fresh));
  ASSIGN_OR_RETURN(DeviceBuffer device_slots, zeroed(slots.size() * sizeof(std::uint32_t)));
  RETURN_IF_ERROR(lift(platform_.copy_to_device(device_slots.get(), slots.data(),
                                                slots.size() * sizeof(std::uint32_t))));
  DevicePtr fresh_ptr = fresh.get();
  DevicePtr slots_ptr = device_slots.get();
  DevicePtr baked_ptr = baked_.get();
  std::int32_t count = static_cast<std::int32_t>(c);
  std::int32_t dim = static_cast<std::int32_t>(dim_);
  std::array<void*, 5> params = {&fresh_ptr, &slots_ptr, &baked_ptr, &count, &dim};
  // One thread per element, rounded up to whole blocks: 3 rows of dim 100 are 300 elements, so 2
  // blocks run 512 threads and the last 212 return at once.
  const auto blocks = static_cast<unsigned>((elements + kThreadsPerBlock - 1) / kThreadsPerBlock);
  RETURN_IF_ERROR(launch(scatter_rows_, Dim3{blocks, 1, 1}, 0, params));
  // The scatter still reads the new rows and the slot list, which are released on return, so it
  // has to finish first.
  RETURN_IF_ERROR(lift(platform_.synchronize()));
  debug_patched(c);
  return {};
}

}  // namespace mirldb::gpu

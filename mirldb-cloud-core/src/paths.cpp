#include "mirldb-cloud-core/src/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/store_path.h"
#include "mirldb-core/src/storage/plain_name.h"

namespace mirldb::cloud {

namespace fs = std::filesystem;

namespace {

bool is_normal_component(const fs::path& component) {
  return !component.empty() && component != "." && component != ".." && component != "/";
}

// Components as a walk from the end sees them: empty pieces (trailing
// separators) and interior "." dropped, a leading "." kept.
std::vector<fs::path> walk_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& component : path) {
    if (component.empty()) continue;
    if (component == "." && !out.empty()) continue;
    out.push_back(component);
  }
  return out;
}

fs::path join(const std::vector<fs::path>& components, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= components[i];
  return out;
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Absolute lexical form for comparing a relative resolution with an absolute
// one: a root that does not exist resolves relative, while ".." can lead a
// path under it to something that exists and resolves absolute.
fs::path comparable(const fs::path& resolved) {
  if (resolved.is_absolute()) return resolved;
  std::error_code ec;
  // The empty path names the working directory, as a root taken verbatim.
  fs::path absolute = fs::absolute(resolved.empty() ? fs::path(".") : resolved, ec);
  return ec ? resolved : lexical_normalize(absolute);
}

bool lies_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

fs::path lexical_normalize(const fs::path& path) {
  std::vector<fs::path> kept;
  std::size_t normal_count = 0;
  for (const fs::path& component : path) {
    if (component.empty() || component == ".") continue;
    if (component == "/" && kept.empty()) {
      kept.push_back(component);
      continue;
    }
    if (component == "..") {
      if (normal_count > 0) {
        kept.pop_back();
        --normal_count;
      }
      continue;
    }
    kept.push_back(component);
    ++normal_count;
  }
  return join(kept, kept.size());
}

namespace {

// The walk from the end: the first existing prefix is canonicalized and the
// removed components appended. Nothing when it meets a component that is
// not a normal name before finding one.
IoResult<std::optional<fs::path>> resolve_existing_prefix(const fs::path& path) {
  const std::vector<fs::path> components = walk_components(path);
  for (std::size_t count = components.size(); count > 0; --count) {
    const fs::path candidate = join(components, count);
    struct stat status;
    if (::stat(candidate.c_str(), &status) == 0) {
      std::error_code ec;
      fs::path resolved = fs::canonical(candidate, ec);
      // Removed since the stat (a closing database drops its logs): the
      // walk goes on to a shorter prefix, as if it had never been there.
      if (ec == std::errc::no_such_file_or_directory) {
        if (!is_normal_component(components[count - 1])) break;
        continue;
      }
      if (ec) return base::fail(IoError::from_error_code(ec));
      for (std::size_t i = count; i < components.size(); ++i) resolved /= components[i];
      return std::optional<fs::path>(lexical_normalize(resolved));
    }
    if (!is_normal_component(components[count - 1])) break;
  }
  return std::optional<fs::path>();
}

}  // namespace

IoResult<fs::path> canonical_resolve(const fs::path& path) {
  if (has_nul(path)) {
    return base::fail(IoError{std::make_error_code(std::errc::invalid_argument),
                              "file name contains an interior NUL byte", false});
  }
  ASSIGN_OR_RETURN(std::optional<fs::path> resolved, resolve_existing_prefix(path));
  if (resolved) return std::move(*resolved);
  // A ".." after a component that does not exist stopped the walk. Its
  // lexical form alone could still pass through a link that leads out of the
  // root, so the links of that form's existing prefix are resolved too.
  const fs::path normalized = lexical_normalize(path);
  ASSIGN_OR_RETURN(resolved, resolve_existing_prefix(normalized));
  return resolved ? std::move(*resolved) : normalized;
}

StoreResult<fs::path> resolve_within(const fs::path& root, const fs::path& path) {
  ASSIGN_OR_RETURN(const fs::path resolved_root, from_io(canonical_resolve(root)));
  ASSIGN_OR_RETURN(fs::path resolved, from_io(canonical_resolve(path)));
  if (!lies_within(comparable(resolved_root), comparable(resolved))) {
    return base::fail(ArtifactStoreError::integrity("path " + quote_text(path.native()) +
                                                    " escapes store root " +
                                                    quote_text(resolved_root.native())));
  }
  return resolved;
}

StoreResult<void> ensure_plain_index_key(std::string_view key) {
  // The rule the engine holds the keys it makes to: a pull must not leave a
  // store an index under a key that no engine could have created.
  if (storage::is_plain_name(key) && key.find('\\') == std::string_view::npos &&
      engine::validate_index_key_length_and_bytes("index key", key)) {
    return {};
  }
  return base::fail(ArtifactStoreError::other(
      "index key " + quote_text(key) +
      " is not a plain name; expected a non-empty name of at most " +
      std::to_string(engine::kMaxIndexKeyBytes) +
      " bytes without \"/\", \"\\\" or control characters that is neither \".\" nor \"..\""));
}

StoreResult<fs::path> index_key_path(const fs::path& root, std::string_view key,
                                     std::string_view suffix) {
  std::string name(key);
  name += suffix;
  ASSIGN_OR_RETURN(fs::path path, resolve_within(root, root / name));
  RETURN_IF_ERROR(ensure_plain_index_key(key));
  return path;
}

}  // namespace mirldb::cloud

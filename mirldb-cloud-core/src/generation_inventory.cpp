/*
 * Turns a commit body into the ordered list of artifact files its generation pins, compares such a
 * list with what another side holds, and writes the journal manifests of a restored generation.
 * inventory_from_body checks the body as a whole, then append_kind validates each store entry and
 * adds its base followed by its deltas. The inventory and the restore take the names of journaled
 * stores from the same two helpers, derived_base_name and delta_dir_name, so both must keep using
 * them. The first refusal ends a call with an error value, and no partial inventory is returned.
 */
#include "mirldb-cloud-core/src/generation_inventory.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "base/src/file_io.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/paths.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/json/canonical.h"

namespace mirldb::cloud {

namespace fs = std::filesystem;
using json::Kind;
using json::Value;

namespace {

ArtifactStoreError integrity(std::string message) {
  return ArtifactStoreError::integrity(std::move(message));
}

// A missing, negative, fractional or non-numeric member counts as 0 and raises no error: a
// base_epoch of -2 leads to the name g0.spim.
std::uint64_t u64_or_zero(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  return value != nullptr && value->kind() == Kind::kUnsigned ? value->as_u64() : 0;
}

// Keeps a missing or invalid member apart from a real 0, which spvf needs: vf_epoch 0 gives the
// usable name vf0.spvf, while no vf_epoch is an error.
std::optional<std::uint64_t> u64_field(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr || value->kind() != Kind::kUnsigned) return std::nullopt;
  return value->as_u64();
}

bool is_graph_kind(std::string_view kind) { return kind == "gtopo" || kind == "gtopotext"; }

bool is_known_kind(std::string_view name) {
  return std::find(std::begin(kStoreKinds), std::end(kStoreKinds), name) != std::end(kStoreKinds);
}

// A body member unless absent or null.
const Value* store_entry(const Value& body, std::string_view kind) {
  const Value* value = body.find(kind);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Wraps the value in the name of its kind, so that a file name of the wrong type can be told from
// text in the message: the number 5 shows as Number(5). The return after the switch covers a kind
// value outside the listed ones.
std::string debug_rendering(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return "Null";
    case Kind::kBool:
      return std::string("Bool(") + (value.as_bool() ? "true" : "false") + ")";
    case Kind::kUnsigned:
    case Kind::kNegative:
    case Kind::kDouble:
      return "Number(" + json::write_compact(value) + ")";
    case Kind::kString:
      return "String(" + quote_text(value.as_string()) + ")";
    case Kind::kArray:
      return "Array(" + json::write_compact(value) + ")";
    case Kind::kObject:
      return "Object(" + json::write_compact(value) + ")";
  }
  return json::write_compact(value);
}

std::string unsafe_name_message(std::string_view kind, std::string_view rendered) {
  return std::string(kind) + " sub-manifest has an unsafe artifact file name " +
         std::string(rendered) + "; expected a plain file name";
}

// The engine's base file name of a journaled kind, or the spvf error.
StoreResult<std::string> derived_base_name(std::string_view kind, const Value& sub_manifest,
                                           std::uint64_t base_epoch,
                                           std::string_view spvf_error) {
  // spvf is numbered by its own vf_epoch, the other kinds by the body's base_epoch: in one body
  // with base_epoch 3 and vf_epoch 7 the files are g3.json and vf7.spvf. The caller passes the
  // error text because the inventory and the restore word the same gap differently.
  if (kind == "spvf") {
    const std::optional<std::uint64_t> vf_epoch = u64_field(sub_manifest, "vf_epoch");
    if (!vf_epoch) return base::fail(integrity(std::string(spvf_error)));
    std::string name = "vf";
    name += std::to_string(*vf_epoch);
    name += ".spvf";
    return name;
  }
  std::string name = "g";
  name += std::to_string(base_epoch);
  name += ".";
  name += kind;
  return name;
}

// The kind appears twice in the result, as g3.json with json gives g3.json.json-delta. Deltas and
// their manifest.json share this directory, so a change here moves both together.
std::string delta_dir_name(std::string_view base_name, std::string_view kind) {
  return std::string(base_name) + "." + std::string(kind) + "-delta";
}

// Adds one store's base and then its deltas to `out`. The references are gathered in a local list
// and moved over at the end, so `out` is unchanged when any check fails.
StoreResult<void> append_kind(std::string_view key, std::string_view kind, const Value& entry,
                              std::uint64_t base_epoch, std::vector<ArtifactRef>& out) {
  if (!entry.is_object()) {
    return base::fail(
        integrity(std::string(kind) + " sub-manifest is non-null but not a JSON object"));
  }
  const Value* base = entry.find("base");
  if (base == nullptr || !base->is_object()) {
    // Both outcomes refuse the entry; the `present` flag only selects the message. `{"present":
    // true}` is reported as the legacy layout, `{"base": 1}` as an object without a base.
    const Value* present = entry.find("present");
    if (present != nullptr && present->is_bool() && present->as_bool()) {
      return base::fail(integrity(
          std::string(kind) +
          " sub-manifest uses the legacy pre-journal layout, which the generation inventory does "
          "not support; rewrite the generation first"));
    }
    return base::fail(integrity(std::string(kind) +
                                " sub-manifest is a non-null object without a base; expected a "
                                "journaled {base, deltas} manifest"));
  }

  std::string base_name;
  std::string base_digest;
  // Graph bases are named by content, digest plus kind, so a recorded file_name is checked for its
  // form but never enters the path. The digest is validated before it becomes a path component.
  // For the other kinds the recorded name has to equal the derived one.
  if (is_graph_kind(kind)) {
    const Value* file_name = base->find("file_name");
    if (file_name != nullptr && !file_name->is_null()) {
      if (!file_name->is_string()) {
        return base::fail(integrity(unsafe_name_message(kind, debug_rendering(*file_name))));
      }
      RETURN_IF_ERROR(ensure_plain_file_name(kind, file_name->as_string()));
    }
    ASSIGN_OR_RETURN(base_digest, checked_sha256(kind, *base));
    base_name = base_digest + "." + std::string(kind);
  } else {
    ASSIGN_OR_RETURN(base_name,
                     derived_base_name(kind, entry, base_epoch,
                                       "spvf sub-manifest carries no vf_epoch; cannot derive its "
                                       "base path"));
    const std::string recorded = str_field(*base, "file_name");
    // str_field returns empty text for a missing, non-text or empty file_name, and all three are
    // accepted. Only a differing name is refused, such as g4.json when base_epoch is 3.
    if (!recorded.empty() && recorded != base_name) {
      return base::fail(integrity(std::string(kind) + " base file_name " + quote_text(recorded) +
                                  " does not match the engine-derived name " +
                                  quote_text(base_name)));
    }
    ASSIGN_OR_RETURN(base_digest, checked_sha256(kind, *base));
  }

  const std::string gen_dir = std::string(key) + ".gen/";
  std::vector<ArtifactRef> refs;
  refs.push_back(ArtifactRef{gen_dir + base_name, base_digest, u64_or_zero(*base, "file_bytes"),
                             std::string(kind), true});
  const Value* deltas = entry.find("deltas");
  // A `deltas` member that is not an array means no deltas, but one bad element inside an array
  // refuses the whole body.
  if (deltas != nullptr && deltas->is_array()) {
    const std::string delta_dir = gen_dir + delta_dir_name(base_name, kind) + "/";
    for (const Value& delta : deltas->as_array()) {
      if (!delta.is_object()) {
        return base::fail(
            integrity(std::string(kind) + " sub-manifest has a non-object delta entry"));
      }
      // A delta name cannot be derived, so unlike a base it must be recorded: a missing one
      // arrives here as empty text, which the next check refuses.
      const std::string file_name = str_field(delta, "file_name");
      RETURN_IF_ERROR(ensure_plain_file_name(kind, file_name));
      ASSIGN_OR_RETURN(std::string digest, checked_sha256(kind, delta));
      refs.push_back(ArtifactRef{delta_dir + file_name, std::move(digest),
                                 u64_or_zero(delta, "file_bytes"), std::string(kind), false});
    }
  }
  out.insert(out.end(), std::make_move_iterator(refs.begin()),
             std::make_move_iterator(refs.end()));
  return {};
}

}  // namespace

std::string str_field(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

StoreResult<void> ensure_plain_file_name(std::string_view kind, std::string_view name) {
  // The explicit length 3 puts the NUL into the searched set; without it the literal would end
  // before that byte. Dots are refused only when they are the whole name, so `a..b` passes.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::fail(integrity(unsafe_name_message(kind, quote_text(name))));
  }
  return {};
}

StoreResult<std::string> checked_sha256(std::string_view kind, const Value& object) {
  std::string digest = str_field(object, "sha256");
  if (!is_lower_hex_sha256(digest)) {
    return base::fail(integrity(std::string(kind) +
                                " sub-manifest records a malformed artifact sha256 " +
                                quote_text(digest) + "; expected 64 lowercase hex characters"));
  }
  return digest;
}

StoreResult<std::optional<GenerationInventory>> inventory_from_body(
    std::string_view key, const std::optional<Value>& body) {
  if (!body) return std::optional<GenerationInventory>();
  const std::string body_key = str_field(*body, "index_key");
  // The artifact paths below are built from `key`, so a body that belongs to another key must stop
  // here. A missing or non-text index_key reads as empty and fails for every non-empty key.
  if (body_key != key) {
    return base::fail(integrity("commit manifest body index_key " + quote_text(body_key) +
                                " does not match requested key " + quote_text(key)));
  }
  const std::uint64_t base_epoch = u64_or_zero(*body, "base_epoch");

  if (body->is_object()) {
    // The sorted map makes the reported name independent of member order: with several unknown
    // stores the first by name is reported. For a repeated member the last value counts. Keys and
    // pointers borrow from `body`.
    std::map<std::string_view, const Value*> entries;
    for (const json::Member& member : body->as_object()) entries[member.key] = &member.value;
    for (const auto& [name, value] : entries) {
      // An unknown member with a `base` pins files that this inventory would silently leave out of
      // a transfer, so it is refused. One without a `base` is ignored.
      if (value->is_object() && value->find("base") != nullptr && !is_known_kind(name)) {
        return base::fail(integrity(
            "commit body carries an unknown store sub-manifest " + quote_text(name) +
            "; this Fennimar build does not know how to inventory it \u2014 upgrade Fennimar "
            "before transferring this generation"));
      }
    }
  }
  // Null counts as absent, so `"gtopotext": null` next to a gtopo entry passes.
  if (store_entry(*body, "gtopo") != nullptr && store_entry(*body, "gtopotext") != nullptr) {
    return base::fail(integrity(
        "commit body pins both MirlGraph sidecars (gtopo, gtopotext); they are mutually "
        "exclusive \u2014 a topology either embeds user text or it does not"));
  }

  GenerationInventory inventory;
  inventory.index_key = std::string(key);
  // kStoreKinds sets the order, not the body, so bodies that list the same stores in a different
  // sequence give the same inventory.
  for (std::string_view kind : kStoreKinds) {
    const Value* entry = store_entry(*body, kind);
    if (entry == nullptr) continue;
    RETURN_IF_ERROR(append_kind(key, kind, *entry, base_epoch, inventory.artifacts));
  }
  inventory.body = *body;
  inventory.generation = u64_or_zero(*body, "generation");
  inventory.base_epoch = base_epoch;
  inventory.document_count = u64_or_zero(*body, "document_count");
  inventory.chunk_count = u64_or_zero(*body, "chunk_count");
  return std::optional<GenerationInventory>(std::move(inventory));
}

InventoryDiff diff_inventories(const std::vector<ArtifactRef>& artifacts,
                               const std::optional<GenerationInventory>& other) {
  // Maps each held name to its digest, both as views into `other`. Without `other` the map stays
  // empty and every artifact counts as missing.
  std::unordered_map<std::string_view, std::string_view> held;
  if (other) {
    for (const ArtifactRef& ref : other->artifacts) held[ref.name] = ref.sha256;
  }
  InventoryDiff diff;
  for (const ArtifactRef& ref : artifacts) {
    const auto found = held.find(ref.name);
    // The name alone is not enough: g1.spim can be rewritten within one base epoch, and then only
    // the digest shows that the other end's copy is outdated.
    if (found != held.end() && found->second == ref.sha256) continue;
    diff.missing.push_back(ref);
    // Sizes come from the manifests as written, unchecked: the sum stops at
    // the largest count rather than wrap to a small one.
    diff.missing_bytes += std::min(ref.size_bytes, UINT64_MAX - diff.missing_bytes);
  }
  // Without `other` this is true even when nothing is missing, as for a body with no stores.
  // Otherwise it takes at least one missing base; new deltas alone leave it false.
  diff.ships_base = !other || std::any_of(diff.missing.begin(), diff.missing.end(),
                                           [](const ArtifactRef& ref) { return ref.is_base; });
  return diff;
}

namespace {

// spann, gtopo and gtopotext are left out, so a restore writes no manifest.json for them.
constexpr std::string_view kJournaledKinds[] = {"json", "spim", "sptext", "splex", "spmv", "spvf"};

// The text gets its final name only after it has been written in full and synced, so a failure
// before the rename leaves an existing manifest.json as it was.
IoResult<void> write_manifest_file(const fs::path& dir, std::string_view text) {
  const fs::path temp = dir / ".manifest.json.tmp";
  base::file::FileDescriptor fd;
  // The temporary file has to be a new one: writing into whatever already has that name could
  // follow a link to a file elsewhere.
  if (int error = base::file::create_fresh_file(temp, fd)) {
    return base::fail(IoError::from_errno(error));
  }
  if (int error = base::file::write_all(fd.get(), text)) {
    return base::fail(IoError::from_errno(error));
  }
  // The pointer already names this generation: its manifests must survive a
  // power cut as the pointer does.
  if (int error = base::file::sync_file(fd.get())) return base::fail(IoError::from_errno(error));
  fd.reset();
  if (int error = base::file::rename_file(temp, dir / "manifest.json")) {
    return base::fail(IoError::from_errno(error));
  }
  // The rename changes the directory, not the file, so it needs a sync of its own to survive a
  // power cut.
  if (int error = base::file::sync_dir(dir)) return base::fail(IoError::from_errno(error));
  return {};
}

}  // namespace

StoreResult<void> write_restored_journal_manifests(const fs::path& dir, std::string_view key,
                                                   const Value& body) {
  // One step of the plan. The pointer refers into `body`, and its sub-manifest is written out as
  // it stands there.
  struct Planned {
    fs::path delta_dir;
    const Value* sub_manifest;
  };
  const std::uint64_t base_epoch = u64_or_zero(body, "base_epoch");
  // A key that climbs out of the root, such as `../k`, is already refused here, before any store
  // is looked at.
  ASSIGN_OR_RETURN(const fs::path gen_dir, index_key_path(dir, key, ".gen"));
  std::vector<Planned> planned;
  for (std::string_view kind : kJournaledKinds) {
    const Value* entry = store_entry(body, kind);
    if (entry == nullptr) continue;
    ASSIGN_OR_RETURN(const std::string base_name,
                     derived_base_name(kind, *entry, base_epoch,
                                       "spvf sub-manifest carries no vf_epoch; cannot place its "
                                       "journal manifest"));
    ASSIGN_OR_RETURN(fs::path delta_dir,
                     resolve_within(dir, gen_dir / delta_dir_name(base_name, kind)));
    planned.push_back(Planned{std::move(delta_dir), entry});
  }
  // From here on the disk changes. An I/O error in this loop can leave the manifests of earlier
  // stores in place, while the errors found during planning leave nothing behind.
  for (const Planned& step : planned) {
    if (int error = base::file::make_directories(step.delta_dir, true)) {
      return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
    }
    RETURN_IF_ERROR(from_io(
        write_manifest_file(step.delta_dir, json::write_pretty_json(*step.sub_manifest))));
  }
  return {};
}

}  // namespace mirldb::cloud

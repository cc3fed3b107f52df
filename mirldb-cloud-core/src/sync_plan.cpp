/*
 * Compares a local side, the last agreed base and a remote side, and names the relation between
 * them. Generations are checked against the base first, then logical ids, and only for equal
 * logical ids do the snapshot and store ids decide. Nothing is stored between calls.
 */
#include "mirldb-cloud-core/src/sync_plan.h"

#include "mirldb-cloud-core/src/snapshot_identity.h"

namespace mirldb::cloud {

namespace {

// Absent on this side, or carried identically by the other.
bool covered(const std::optional<std::string>& mine, const std::optional<std::string>& theirs) {
  return !mine.has_value() || (theirs.has_value() && *theirs == *mine);
}

// An id absent on either side is no difference, so a missing store does not count as a conflict.
bool both_differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() && b.has_value() && *a != *b;
}

}  // namespace

bool SnapRef::adds_nothing_over(const SnapRef& other) const {
  return logical_id == other.logical_id && covered(text_id, other.text_id) &&
         covered(lexical_id, other.lexical_id);
}

bool SnapRef::shared_store_conflict(const SnapRef& other) const {
  return both_differ(text_id, other.text_id) || both_differ(lexical_id, other.lexical_id);
}

std::string_view classification_name(SyncClassification value) {
  switch (value) {
    case SyncClassification::InSync:
      return "in_sync";
    case SyncClassification::LocalAhead:
      return "local_ahead";
    case SyncClassification::RemoteAhead:
      return "remote_ahead";
    case SyncClassification::Diverged:
      return "diverged";
    case SyncClassification::Republish:
      return "republish";
    case SyncClassification::Unknown:
      return "unknown";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

StoreResult<SyncClassification> classify_redacted_local_body(
    const std::optional<json::Value>& local_body, const std::optional<SnapRef>& local,
    const std::optional<SnapRef>& base, const std::optional<json::Value>& remote_body,
    const std::optional<SnapRef>& remote) {
  using C = SyncClassification;
  if (!local.has_value()) {
    if (!remote.has_value()) return C::InSync;
    if (!base.has_value()) return C::RemoteAhead;
    // Equal generations still count as the remote being ahead, because there is no local side to
    // match it.
    return remote->generation < base->generation ? C::Unknown : C::RemoteAhead;
  }

  // A copy, so that the logical id can be replaced below while the caller's reference stays as it
  // is.
  SnapRef l = *local;
  if (local_body.has_value() && remote_body.has_value() && remote.has_value()) {
    // A remote head published from this lineage with stores redacted counts
    // as the same logical content.
    ASSIGN_OR_RETURN(const bool redacted_match,
                     redacted_identity_matches_remote_head(*local_body, *remote_body));
    if (redacted_match) l.logical_id = remote->logical_id;
  }

  if (!base.has_value()) {
    if (!remote.has_value()) return C::LocalAhead;
  } else {
    if (l.generation < base->generation) return C::Unknown;
    if (!remote.has_value()) return C::LocalAhead;
    if (remote->generation < base->generation) return C::Unknown;
  }
  // Both branches above return when the remote is absent, so this dereference needs no check.
  const SnapRef& r = *remote;

  if (l.logical_id != r.logical_id) {
    if (!base.has_value()) return C::Unknown;
    // The remote's news counts 2 and the local's counts 1. With the local equal to the base and a
    // new remote the sum is 2, which picks RemoteAhead.
    const int value = (r.adds_nothing_over(*base) ? 0 : 2) + (l.adds_nothing_over(*base) ? 0 : 1);
    static constexpr C kByValue[] = {C::InSync, C::LocalAhead, C::RemoteAhead, C::Diverged};
    return kByValue[value];
  }
  if (l.snapshot_id == r.snapshot_id) return C::InSync;
  if (l.shared_store_conflict(r)) return C::Unknown;
  const bool lt = l.text_id.has_value(), ll = l.lexical_id.has_value();
  const bool rt = r.text_id.has_value(), rl = r.lexical_id.has_value();
  // If the remote also holds a lexical store the local lacks, neither side covers the other and
  // republishing would lose one.
  if (lt && !rt) return (rl && !ll) ? C::Unknown : C::Republish;
  if (ll && !rl) return (rt && !lt) ? C::Unknown : C::Republish;
  return C::InSync;
}

}  // namespace mirldb::cloud
